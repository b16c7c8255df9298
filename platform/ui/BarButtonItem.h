#pragma once
// ui::BarButtonItem — a button on a navigation bar: a title or a template image, a style
// (Done is bold), an optional tint and an action. The bar that shows it follows changes.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Object.h"
#include "platform/ui/Color.h"
#include "platform/ui/Image.h"

namespace ui {

class View;

class BarButtonItem : public fnd::Object {
public:
    enum class Style { Plain, Done };
    enum class SystemItem { Done, Cancel, Save, Edit, Add };
    using Action = std::function<void(BarButtonItem&)>;

    BarButtonItem(std::string title, Style style = Style::Plain, Action action = {});
    BarButtonItem(ImagePtr image, Style style = Style::Plain, Action action = {});
    static std::shared_ptr<BarButtonItem> system(SystemItem item, Action action = {});

    const std::string& title() const { return title_; }
    void setTitle(std::string title);
    const ImagePtr& image() const { return image_; }
    void setImage(ImagePtr image);
    Style style() const { return style_; }
    void setStyle(Style style);
    std::optional<Color> tintColor() const { return tint_; }
    void setTintColor(std::optional<Color> c);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);
    void setAction(Action action) { action_ = std::move(action); }
    const std::string& accessibilityLabel() const { return axLabel_; }
    void setAccessibilityLabel(std::string s) { axLabel_ = std::move(s); }

    // Runs the action (when enabled), as a tap on the button does.
    void trigger();

    // The view showing the item (set by the bar).
    void setHost(std::weak_ptr<View> host) { host_ = std::move(host); }

private:
    void changed();
    std::string title_;
    ImagePtr image_;
    Style style_;
    std::optional<Color> tint_;
    bool enabled_ = true;
    Action action_;
    std::string axLabel_;
    std::weak_ptr<View> host_;
};

}  // namespace ui
