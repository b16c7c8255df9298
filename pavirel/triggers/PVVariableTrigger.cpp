/*
 * Builds the variable trigger and writes its record. The factory attaches the block and then the
 * title. Each setter stores its value and posts the attribute-changed notification. The writer
 * turns the stored fields into the 43-byte header followed by the title bytes.
 */
#include "pavirel/triggers/PVVariableTrigger.h"

#include <bit>

#include "platform/foundation/Utf8.h"

std::shared_ptr<PVVariableTrigger> PVVariableTrigger::variableTriggerWithTitle(std::string title,
                                                                               Block block) {
    auto t = std::make_shared<PVVariableTrigger>();
    t->setBlock(std::move(block));
    t->setTitle(std::optional<std::string>(std::move(title)));
    return t;
}

void PVVariableTrigger::setMinimumValue(double v) {
    minimumValue_ = v;
    postAttributeChanged();
}

void PVVariableTrigger::setMaximumValue(double v) {
    maximumValue_ = v;
    postAttributeChanged();
}

void PVVariableTrigger::setValue(double v) {
    value_ = v;
    postAttributeChanged();
}

void PVVariableTrigger::setDisplayType(int32_t v) {
    displayType_ = v;
    postAttributeChanged();
}

void PVVariableTrigger::setTitle(std::optional<std::string> v) {
    title_ = std::move(v);
    postAttributeChanged();
}

void PVVariableTrigger::setMinimumImage(ui::ImagePtr v) {
    minimumImage_ = std::move(v);
    postAttributeChanged();
}

void PVVariableTrigger::setMaximumImage(ui::ImagePtr v) {
    maximumImage_ = std::move(v);
    postAttributeChanged();
}

std::vector<uint8_t> PVVariableTrigger::dataRepresentationWithResourceHost(PVPortResourceHost* host) const {
    constexpr size_t kHeaderLength = 43;
    // The title is cut at a code-point boundary to the maximum byte count, so its length fits the
    // 16-bit length field and the written bytes stay valid UTF-8. With no title, the length is 0
    // and no bytes follow.
    const std::string_view title =
        title_ ? fnd::utf8::prefix(*title_, kPVTriggerTitleMaxBytes) : std::string_view{};
    std::vector<uint8_t> r;
    // Reserving the header length plus the title size covers every byte pushed below.
    r.reserve(kHeaderLength + title.size());
    // Integers go low byte first. For example, header length 43 is written as 43, 0.
    auto put16 = [&](uint16_t v) { r.push_back(uint8_t(v)), r.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    // The doubles are the one big-endian part: the bit pattern is written most significant byte
    // first, so 0.5 becomes 3F E0 00 00 00 00 00 00.
    auto putBigEndian = [&](double d) {
        const uint64_t bits = std::bit_cast<uint64_t>(d);
        for (int shift = 56; shift >= 0; shift -= 8) r.push_back(uint8_t(bits >> shift));
    };
    // This field holds the header length, 43, not the record length. A reader finds the title
    // length at byte 41 and the title right after it.
    put16(uint16_t(kHeaderLength));
    put32(numericIdentifier());
    r.push_back(controlType());
    r.push_back(uint8_t(state_));
    // Only the low byte of the display type is kept, so 0x1FF is written as 0xFF.
    r.push_back(uint8_t(displayType_));
    putBigEndian(value_);
    putBigEndian(maximumValue_);
    putBigEndian(minimumValue_);
    // The minimum image ID comes before the maximum image ID, while the doubles go value, maximum,
    // minimum.
    put32(storeImage(host, minimumImage_));
    put32(storeImage(host, maximumImage_));
    put16(uint16_t(title.size()));
    r.insert(r.end(), title.begin(), title.end());
    return r;
}
