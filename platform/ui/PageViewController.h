#pragma once
// ui::PageViewController — one page at a time, turned forwards or backwards with a slide
// (and by a horizontal swipe). The pages come from a data source asked for the page before
// or after the shown one; the shown page is the controller's only child and visible child.
//
// Appearance around a turn from A to B while on screen: A will-disappear, B will-appear,
// A did-disappear, B did-appear. A turn asked for while one runs is dropped, as is a turn
// past the first or last page. Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace ui {

class PanGestureRecognizer;

class PageViewController : public ViewController {
  public:
    enum class Direction { Forward, Reverse };
    struct DataSource {
        virtual ~DataSource() = default;
        virtual std::shared_ptr<ViewController> pageBefore(PageViewController&, ViewController& page) = 0;
        virtual std::shared_ptr<ViewController> pageAfter(PageViewController&, ViewController& page) = 0;
    };

    PageViewController() = default;

    void setDataSource(std::weak_ptr<DataSource> dataSource) { dataSource_ = std::move(dataSource); }
    // The shown page (empty before the first setViewControllers).
    std::vector<std::shared_ptr<ViewController>> viewControllers() const;
    // Shows the first of controllers; completion(finished) runs when the turn ends.
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, Direction direction,
                            bool animated, std::function<void(bool)> completion = {});
    // Turns to the data source's next or previous page; false when there is none or a turn runs.
    bool turnForward(bool animated);
    bool turnBackward(bool animated);
    bool isTurning() const { return turning_; }
    // Called after a turn the user made by swiping.
    std::function<void(PageViewController&, ViewController& shown)> didFinishAnimating;

    void loadView() override;

  private:
    void turn(std::shared_ptr<ViewController> to, Direction direction, bool animated,
              std::function<void(bool)> done);

    std::weak_ptr<DataSource> dataSource_;
    std::shared_ptr<ViewController> page_;
    std::shared_ptr<PanGestureRecognizer> swipe_;
    bool turning_ = false;
};

}  // namespace ui
