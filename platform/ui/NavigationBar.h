#pragma once
// ui::NavigationBar — the 44-point bar at the top of a screen: the top item's title in the
// middle, its buttons at the sides, and, below the top, a back button titled after the
// item underneath. Items are a stack (push/pop). A navigation controller owns one; a
// screen may also place one itself. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Font.h"
#include "platform/ui/View.h"

namespace ui {

class Button;
class Label;
class NavigationBar;
class NavigationItem;

// The platform's numbers.
enum class BarPosition { Any = 0, Bottom = 1, Top = 2, TopAttached = 3 };
enum class BarStyle { Default, Black };

class NavigationBarDelegate {
public:
    virtual ~NavigationBarDelegate() = default;
    virtual BarPosition positionForBar(NavigationBar&) { return BarPosition::Any; }
    // The back button was tapped: true lets the bar pop its top item.
    virtual bool navigationBarShouldPop(NavigationBar&, NavigationItem&) { return true; }
    virtual void navigationBarDidPop(NavigationBar&, NavigationItem&) {}
};

class NavigationBar : public View {
public:
    static constexpr double kHeight = 44;

    NavigationBar();
    explicit NavigationBar(const Rect& frame);

    const std::vector<std::shared_ptr<NavigationItem>>& items() const { return items_; }
    void setItems(std::vector<std::shared_ptr<NavigationItem>> items);
    void pushItem(std::shared_ptr<NavigationItem> item);
    std::shared_ptr<NavigationItem> popItem();
    NavigationItem* topItem() const { return items_.empty() ? nullptr : items_.back().get(); }
    NavigationItem* backItem() const { return items_.size() < 2 ? nullptr : items_[items_.size() - 2].get(); }

    std::shared_ptr<NavigationBarDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<NavigationBarDelegate> d);
    // What the delegate says (Any without one).
    BarPosition barPosition();

    BarStyle barStyle() const { return style_; }
    void setBarStyle(BarStyle s);
    std::optional<Color> barTintColor() const { return barTint_; }
    void setBarTintColor(std::optional<Color> c);
    bool isTranslucent() const { return translucent_; }
    void setTranslucent(bool on);
    Color titleColor() const;
    void setTitleColor(std::optional<Color> c);
    const Font& titleFont() const { return titleFont_; }
    void setTitleFont(const Font& f);

    // The views showing the top item's buttons and the back button (for tests and layout).
    const std::vector<std::shared_ptr<Button>>& leftButtons() const { return left_; }
    const std::vector<std::shared_ptr<Button>>& rightButtons() const { return right_; }
    Button* backButton() const { return back_.get(); }
    Label& titleLabel() { return *title_; }

    Size sizeThatFits(Size size) const override;
    void layoutSubviews() override;
    void draw(GraphicsContext& ctx, const Rect& dirty) override;
    void tintColorDidChange() override;

private:
    void attach(NavigationItem& item);
    void rebuild();
    void backTapped();
    std::string signature() const;

    std::vector<std::shared_ptr<NavigationItem>> items_;
    std::weak_ptr<NavigationBarDelegate> delegate_;
    BarStyle style_ = BarStyle::Default;
    std::optional<Color> barTint_, titleColor_;
    bool translucent_ = true;
    Font titleFont_ = Font::system(17, Font::Weight::Semibold);
    std::shared_ptr<Label> title_;
    std::shared_ptr<View> titleView_;
    std::shared_ptr<Button> back_;
    std::vector<std::shared_ptr<Button>> left_, right_;
    std::string built_;
};

}  // namespace ui
