#pragma once
// PVButtonTrigger — a button this app offers: an icon, a title and a tint per state (normal,
// selected, alternate), blocks per remote control event, and its place in the hub's grid.
//
// Callers may rely on:
// - Plain setters (setIcon(v), setTitle(v), setColor(v), …) store without notification;
//   the per-state setters and setEnableInPavirel() (on a change) post
//   "PVTriggerAttributeChangedNotification".
// - Per-state setters take state 0, 1 or 3; any other state stores nothing, logs
//   "Warning: Setting icon|title|color for this trigger state not supported" and still
//   posts. setIcon(…, selected) also sets the selected tint to white 0.5 unless one was
//   given through setColor(…, selected) before.
// - Per-state getters: 1 the selected value, 3 the alternate value, anything else the
//   normal value; no fallbacks (the record and the renderer apply their own).
// - The record (dataRepresentationWithResourceHost) is 35 header bytes and the titles;
//   a missing selected or alternate tint writes the normal tint; a title is cut to 65,535
//   bytes at a code-point boundary.
// Main thread only.

#include <array>
#include <optional>

#include "pavirel/triggers/PVTrigger.h"
#include "platform/ui/Color.h"

class PVButtonTrigger : public PVTrigger {
  public:
    static std::shared_ptr<PVButtonTrigger> buttonTriggerWithTitle(std::string title, ui::ImagePtr icon,
                                                                   Block block);
    PVButtonTrigger() = default;

    // Plain properties.
    const ui::ImagePtr& icon() const { return icon_; }
    void setIcon(ui::ImagePtr v) { icon_ = std::move(v); }
    const ui::ImagePtr& selectedIcon() const { return selectedIcon_; }
    void setSelectedIcon(ui::ImagePtr v) { selectedIcon_ = std::move(v); }
    const ui::ImagePtr& alternateIcon() const { return alternateIcon_; }
    void setAlternateIcon(ui::ImagePtr v) { alternateIcon_ = std::move(v); }
    const std::optional<std::string>& title() const { return title_; }
    void setTitle(std::optional<std::string> v) { title_ = std::move(v); }
    const std::optional<std::string>& selectedTitle() const { return selectedTitle_; }
    void setSelectedTitle(std::optional<std::string> v) { selectedTitle_ = std::move(v); }
    const std::optional<std::string>& alternateTitle() const { return alternateTitle_; }
    void setAlternateTitle(std::optional<std::string> v) { alternateTitle_ = std::move(v); }
    std::optional<ui::Color> color() const { return color_; }
    void setColor(std::optional<ui::Color> v) { color_ = v; }
    const std::optional<ui::Color>& selectedColor() const { return selectedColor_; }
    void setSelectedColor(std::optional<ui::Color> v) { selectedColor_ = v; }
    const std::optional<ui::Color>& alternateColor() const { return alternateColor_; }
    void setAlternateColor(std::optional<ui::Color> v) { alternateColor_ = v; }
    int64_t matrixCol() const { return matrixCol_; }
    void setMatrixCol(int64_t v) { matrixCol_ = v; }
    int64_t matrixRow() const { return matrixRow_; }
    void setMatrixRow(int64_t v) { matrixRow_ = v; }
    bool showInPavirel() const { return showInPavirel_; }
    void setShowInPavirel(bool v) { showInPavirel_ = v; }
    bool enableInPavirel() const { return enableInPavirel_; }
    void setEnableInPavirel(bool v);
    bool transposable() const { return transposable_; }
    void setTransposable(bool v) { transposable_ = v; }

    // Per-state access (see the header comment).
    void setIcon(ui::ImagePtr icon, PVTriggerState state);
    void setTitle(std::optional<std::string> title, PVTriggerState state);
    void setColor(std::optional<ui::Color> color, PVTriggerState state);
    ui::ImagePtr iconForState(PVTriggerState state) const;
    std::optional<std::string> titleForState(PVTriggerState state) const;
    std::optional<ui::Color> colorForState(PVTriggerState state) const;

    // Blocks per control-event bit (bits 0 to 63). A block added for several bits runs once
    // per bit; bits run from 0 up, each bit's blocks in the order they were added.
    void addBlock(Block block, uint64_t controlEvents);
    void uiControlEventsReceived(uint64_t controlEvents, const std::vector<std::shared_ptr<PVPort>>& ports);
    size_t blockCountForControlEvent(unsigned bit) const {
        return bit < 64 ? controlEventBlocks_[bit].size() : 0;
    }

    virtual uint8_t controlType() const { return PVTriggerControlTypeButton; }
    std::vector<uint8_t> dataRepresentationWithResourceHost(PVPortResourceHost* host) const override;
    // The 13-byte extra-info record: grid place (low 8 bits), local-only, the app showing
    // it, shown, enabled, transposable.
    std::vector<uint8_t> dataForExtraInfo() const;

    // Red, green, blue bytes: components × 255 truncated (low 8 bits); no colour: 128 each.
    static std::array<uint8_t, 3> extractComponentsFromColor(const std::optional<ui::Color>& color);

  protected:
    bool isKindOfMyClass(const PVTrigger& other) const override {
        return dynamic_cast<const PVButtonTrigger*>(&other) != nullptr;
    }

  private:
    ui::ImagePtr icon_, selectedIcon_, alternateIcon_;
    std::optional<std::string> title_, selectedTitle_, alternateTitle_;
    std::optional<ui::Color> color_ = ui::Color::white(0.4, 1.0);
    std::optional<ui::Color> selectedColor_ = ui::Color::white(0.0, 1.0);
    std::optional<ui::Color> alternateColor_ = ui::Color(0.37, 0.568, 0.106, 1.0);
    std::array<std::vector<Block>, 64> controlEventBlocks_;
    int64_t matrixCol_ = -1, matrixRow_ = -1;
    bool showInPavirel_ = true;
    bool enableInPavirel_ = true;
    bool transposable_ = false;
    bool selectedColorGiven_ = false;
};
