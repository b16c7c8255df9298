/*
 * Filters metadata items by key, keeping their order. In the common key space it compares
 * commonKey whatever the item's own space; in any other space both key and keySpace must match.
 */
#include "platform/media/MetadataItem.h"

namespace media {

std::vector<MetadataItem> MetadataItem::itemsFromArray(const std::vector<MetadataItem>& items,
                                                       const std::string& key, const std::string& keySpace) {
    std::vector<MetadataItem> out;
    const bool common = keySpace == keyspace::common;
    for (const MetadataItem& item : items) {
        bool match = common ? item.commonKey == key : (item.key == key && item.keySpace == keySpace);
        if (match) out.push_back(item);
    }
    return out;
}

}  // namespace media
