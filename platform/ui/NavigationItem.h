#pragma once
// ui::NavigationItem — what a navigation bar shows for one screen: a title (or a title
// view), buttons on the left and on the right, and whether the back button shows. The bar
// that shows it follows changes. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/BarButtonItem.h"
#include "platform/ui/View.h"

namespace ui {

class NavigationItem {
public:
    explicit NavigationItem(std::string title = {}) : title_(std::move(title)) {}

    const std::string& title() const { return title_; }
    void setTitle(std::string t) {
        title_ = std::move(t);
        changed();
    }
    const std::shared_ptr<View>& titleView() const { return titleView_; }
    void setTitleView(std::shared_ptr<View> v) {
        titleView_ = std::move(v);
        changed();
    }
    const std::vector<std::shared_ptr<BarButtonItem>>& leftBarButtonItems() const { return left_; }
    void setLeftBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items) {
        left_ = std::move(items);
        changed();
    }
    void setLeftBarButtonItem(std::shared_ptr<BarButtonItem> item) {
        setLeftBarButtonItems(item ? std::vector{std::move(item)} : std::vector<std::shared_ptr<BarButtonItem>>{});
    }
    const std::vector<std::shared_ptr<BarButtonItem>>& rightBarButtonItems() const { return right_; }
    void setRightBarButtonItems(std::vector<std::shared_ptr<BarButtonItem>> items) {
        right_ = std::move(items);
        changed();
    }
    void setRightBarButtonItem(std::shared_ptr<BarButtonItem> item) {
        setRightBarButtonItems(item ? std::vector{std::move(item)} : std::vector<std::shared_ptr<BarButtonItem>>{});
    }
    bool hidesBackButton() const { return hidesBack_; }
    void setHidesBackButton(bool on) {
        hidesBack_ = on;
        changed();
    }
    // The back button's title when this item is the one under the top (default: the title).
    const std::string& backButtonTitle() const { return backTitle_.empty() ? title_ : backTitle_; }
    void setBackButtonTitle(std::string t) {
        backTitle_ = std::move(t);
        changed();
    }

    // The bar showing the item (set by the bar).
    void setHost(std::weak_ptr<View> host) { host_ = std::move(host); }

private:
    void changed() {
        if (auto h = host_.lock()) h->setNeedsLayout();
    }
    std::string title_;
    std::shared_ptr<View> titleView_;
    std::vector<std::shared_ptr<BarButtonItem>> left_, right_;
    bool hidesBack_ = false;
    std::string backTitle_;
    std::weak_ptr<View> host_;
};

}  // namespace ui
