/*
 * Builds animated triggers and switches their normal icon to a registered frame. The factory sets
 * the block, the normal title and the initial icon. Frame lookup answers null for an unknown
 * identifier. Setting the current identifier stores it even when it has no frame.
 */
#include "pavirel/triggers/PVAnimatedTrigger.h"

#include "pavirel/util/PVUTLogger.h"

std::shared_ptr<PVAnimatedTrigger> PVAnimatedTrigger::animatedTriggerWithTitle(std::string title,
                                                                               ui::ImagePtr initialIcon,
                                                                               Block block) {
    auto t = std::make_shared<PVAnimatedTrigger>();
    t->setBlock(std::move(block));
    t->setTitle(std::optional<std::string>(std::move(title)), PVTriggerStateNormal);
    t->setIcon(std::move(initialIcon), PVTriggerStateNormal);
    return t;
}

ui::ImagePtr PVAnimatedTrigger::frameForIdentifier(uint32_t identifier) const {
    auto it = frames_.find(identifier);
    return it == frames_.end() ? nullptr : it->second;
}

void PVAnimatedTrigger::setCurrentFrameIdentifier(uint32_t identifier) {
    currentFrameIdentifier_ = identifier;
    // The identifier is recorded before the lookup, so currentFrameIdentifier can name an
    // identifier without a frame while the icon stays as it was.
    if (ui::ImagePtr frame = frameForIdentifier(identifier))
        setIcon(std::move(frame), PVTriggerStateNormal);
    else
        PVLog(1, "Warning: No such animated trigger frame for identifier %ld", long(identifier));
}
