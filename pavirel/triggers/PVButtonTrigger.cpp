/*
 * Keeps a button trigger's icon, title and color for the normal, selected and alternate states,
 * and runs blocks registered per control-event bit. Each setter stores its state's value and then
 * posts an attribute change, even when the state is refused and only a warning is logged.
 * dataRepresentationWithResourceHost writes a 35-byte little-endian header followed by the three
 * titles. dataForExtraInfo packs the matrix position and flags through PVWriteTriggerExtraInfo.
 */
#include "pavirel/triggers/PVButtonTrigger.h"

#include <cmath>

#include "pavirel/types/PVMessageBytes.h"
#include "pavirel/types/PVTriggerExtraInfo.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Utf8.h"

namespace {

// The header holds a u16 length, a u32 identifier, two u8 fields, three u32 image IDs, nine color
// bytes and three u16 title lengths: 2 + 4 + 2 + 12 + 9 + 6 = 35.
constexpr size_t kButtonHeaderLength = 35;

// × 255, truncated toward zero, low 8 bits. Values that are not finite give 0.
uint8_t colorByte(double component) {
    // For example, 1.0 gives 255, 0.5 gives 127, 1.2 gives 306 and then 50, and -0.1 gives -25 and
    // then 231. NaN and infinities stay non-finite after trunc and give 0.
    double v = std::trunc(component * 255.0);
    if (!std::isfinite(v)) return 0;
    // fmod keeps the sign of its input, so negative results are lifted into 0..255 by adding 256.
    v = std::fmod(v, 256.0);
    if (v < 0) v += 256.0;
    return uint8_t(v);
}

std::string_view recordTitle(const std::optional<std::string>& title) {
    if (!title) return {};
    // An absent title is written as zero bytes. A present title is cut by fnd::utf8::prefix to at
    // most kPVTriggerTitleMaxBytes.
    return fnd::utf8::prefix(*title, kPVTriggerTitleMaxBytes);
}

bool stateHasOwnValue(PVTriggerState s) {
    // Only these three states have their own icon, title and color; the setters refuse any other
    // state with a warning.
    return s == PVTriggerStateNormal || s == PVTriggerStateSelected || s == PVTriggerStateAlternate;
}

}  // namespace

std::shared_ptr<PVButtonTrigger> PVButtonTrigger::buttonTriggerWithTitle(std::string title, ui::ImagePtr icon,
                                                                         Block block) {
    auto t = std::make_shared<PVButtonTrigger>();
    t->setBlock(std::move(block));
    t->setTitle(std::optional<std::string>(std::move(title)));
    t->setIcon(std::move(icon));
    return t;
}

void PVButtonTrigger::setEnableInPavirel(bool v) {
    if (v == enableInPavirel_) return;
    enableInPavirel_ = v;
    postAttributeChanged();
}

void PVButtonTrigger::setIcon(ui::ImagePtr icon, PVTriggerState state) {
    if (!stateHasOwnValue(state)) {
        fnd::log(fnd::LogLevel::Warning, "Warning: Setting icon for this trigger state not supported");
    } else if (state == PVTriggerStateSelected) {
        selectedIcon_ = std::move(icon);
        // Giving a selected icon also sets the selected color to Color::white(0.5, 1.0), unless
        // setColor has already given one for the selected state.
        if (!selectedColorGiven_) selectedColor_ = ui::Color::white(0.5, 1.0);
    } else if (state == PVTriggerStateAlternate) {
        alternateIcon_ = std::move(icon);
    } else {
        icon_ = std::move(icon);
    }
    postAttributeChanged();
}

void PVButtonTrigger::setTitle(std::optional<std::string> title, PVTriggerState state) {
    if (!stateHasOwnValue(state))
        fnd::log(fnd::LogLevel::Warning, "Warning: Setting title for this trigger state not supported");
    else if (state == PVTriggerStateSelected)
        selectedTitle_ = std::move(title);
    else if (state == PVTriggerStateAlternate)
        alternateTitle_ = std::move(title);
    else
        title_ = std::move(title);
    postAttributeChanged();
}

void PVButtonTrigger::setColor(std::optional<ui::Color> color, PVTriggerState state) {
    if (!stateHasOwnValue(state)) {
        fnd::log(fnd::LogLevel::Warning, "Warning: Setting color for this trigger state not supported");
    } else if (state == PVTriggerStateSelected) {
        selectedColor_ = color;
        selectedColorGiven_ = true;
    } else if (state == PVTriggerStateAlternate) {
        alternateColor_ = color;
    } else {
        // The normal state goes through the one-argument setColor, so it shares its storage with
        // color().
        setColor(color);
    }
    postAttributeChanged();
}

ui::ImagePtr PVButtonTrigger::iconForState(PVTriggerState state) const {
    if (state == PVTriggerStateSelected) return selectedIcon_;
    if (state == PVTriggerStateAlternate) return alternateIcon_;
    return icon_;
}

std::optional<std::string> PVButtonTrigger::titleForState(PVTriggerState state) const {
    if (state == PVTriggerStateSelected) return selectedTitle_;
    if (state == PVTriggerStateAlternate) return alternateTitle_;
    return title_;
}

std::optional<ui::Color> PVButtonTrigger::colorForState(PVTriggerState state) const {
    if (state == PVTriggerStateSelected) return selectedColor_;
    if (state == PVTriggerStateAlternate) return alternateColor_;
    return color();
}

void PVButtonTrigger::addBlock(Block block, uint64_t controlEvents) {
    // The block is stored once under every set bit. If two of those bits fire in one call, the
    // block runs twice.
    for (unsigned bit = 0; bit < 64; ++bit)
        if (controlEvents & (uint64_t(1) << bit)) controlEventBlocks_[bit].push_back(block);
}

void PVButtonTrigger::uiControlEventsReceived(uint64_t controlEvents,
                                              const std::vector<std::shared_ptr<PVPort>>& ports) {
    for (unsigned bit = 0; bit < 64; ++bit) {
        // Bits are visited from 0 upward, so blocks for lower event bits run first.
        if (!(controlEvents & (uint64_t(1) << bit))) continue;
        // A copy: a block may add blocks while it runs.
        const std::vector<Block> blocks = controlEventBlocks_[bit];
        for (const Block& b : blocks)
            if (b) b(*this, ports);
    }
}

std::array<uint8_t, 3> PVButtonTrigger::extractComponentsFromColor(const std::optional<ui::Color>& color) {
    // A missing color is written as mid-grey: 128, 128, 128.
    if (!color) return {128, 128, 128};
    return {colorByte(color->r), colorByte(color->g), colorByte(color->b)};
}

std::vector<uint8_t> PVButtonTrigger::dataRepresentationWithResourceHost(PVPortResourceHost* host) const {
    const std::string_view titles[3] = {recordTitle(title_), recordTitle(selectedTitle_),
                                        recordTitle(alternateTitle_)};
    std::vector<uint8_t> r;
    // Reserves exactly the header plus the three title lengths.
    r.reserve(kButtonHeaderLength + titles[0].size() + titles[1].size() + titles[2].size());
    auto put16 = [&](uint16_t v) { r.push_back(uint8_t(v)), r.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(uint16_t(v)), put16(uint16_t(v >> 16)); };
    auto putColor = [&](const std::optional<ui::Color>& c) {
        for (uint8_t b : extractComponentsFromColor(c)) r.push_back(b);
    };
    put16(uint16_t(kButtonHeaderLength));
    put32(numericIdentifier());
    r.push_back(controlType());
    r.push_back(uint8_t(state_));
    put32(storeImage(host, icon_));
    put32(storeImage(host, selectedIcon_));
    put32(storeImage(host, alternateIcon_));
    const std::optional<ui::Color> normal = color();
    putColor(normal);
    // A missing selected or alternate color repeats the normal color instead of falling back to
    // grey.
    putColor(selectedColor_ ? selectedColor_ : normal);
    putColor(alternateColor_ ? alternateColor_ : normal);
    // All three lengths come before all three titles, in normal, selected, alternate order.
    for (std::string_view t : titles) put16(uint16_t(t.size()));
    for (std::string_view t : titles) r.insert(r.end(), t.begin(), t.end());
    return r;
}

std::vector<uint8_t> PVButtonTrigger::dataForExtraInfo() const {
    PVTriggerExtraInfo info;
    // The matrix column and row keep only their low 8 bits.
    info.matrixColumn = uint8_t(matrixCol_);
    info.matrixRow = uint8_t(matrixRow_);
    info.localOnly = isLocalOnlyTrigger();
    info.peerID = peerShowingThisTrigger();
    info.showInHub = showInPavirel_;
    info.enableInHub = enableInPavirel_;
    info.transposable = transposable_;
    return PVWriteTriggerExtraInfo(info);
}
