/*
 * Shows titled options as a popover, one button row per option, with the fixed options added after
 * the caller's. rebuild() remakes every row and separator from the option list and sizes the view
 * and the preferred content size to fit. It runs on load, on each presentation, and when options
 * are added after load. A tap calls selectOption with the row's index into the shown list. When
 * the menu is presented, it dismisses first and runs the handler after, and refuses a second pick
 * in between.
 */
#include "platform/ui/ActionMenu.h"

#include "platform/ui/Accessibility.h"
#include "platform/ui/Control.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/TextLayout.h"

namespace ui {

namespace {

// One option: icon at the left, title after it; grey while pressed.
class MenuRow : public Control {
public:
    MenuRow(std::string title, ImagePtr image) : title_(std::move(title)), image_(std::move(image)) {
        setAccessibilityLabel(title_);
        setAccessibilityTraits(TraitButton);
    }
    void draw(GraphicsContext& ctx, const Rect&) override {
        Rect b = bounds();
        if (isHighlighted()) {
            ctx.setFillColor(Color::white(0.85));
            ctx.fillRect(b);
        }
        double x = 16;
        if (image_) {
            Size s = image_->size();
            // Scales the icon down to fit a 28-point square but never up. A 56×40 image gets k =
            // min(1, 28/56, 28/40) = 0.5 and is drawn 28×20, centred vertically.
            double k = std::min(1.0, std::min(28 / s.width, 28 / s.height));
            Rect r{x, (b.height() - s.height * k) / 2, s.width * k, s.height * k};
            if (image_->isTemplate())
                ctx.drawImage(*image_, r, tintColor());
            else
                ctx.drawImage(*image_, r);
            // The title always starts after the full 28-point icon slot plus a 12-point gap,
            // whatever the icon's scaled width.
            x += 28 + 12;
        }
        Font font = Font::system(17);
        ctx.drawText(title_, Point{x, (b.height() - font.lineHeight()) / 2}, font, tintColor());
    }
    // Redrawing on each state change makes the grey highlight follow the press.
    void stateDidChange() override {
        Control::stateDidChange();
        setNeedsDisplay();
    }

private:
    std::string title_;
    ImagePtr image_;
};

}  // namespace

ActionMenu::ActionMenu() { setModalPresentationStyle(ModalPresentationStyle::Popover); }

void ActionMenu::addOption(std::string title, ImagePtr image, Order order, std::function<void()> handler) {
    Option o{std::move(title), std::move(image), std::move(handler)};
    if (order == Order::First)
        options_.insert(options_.begin(), std::move(o));
    else
        options_.push_back(std::move(o));
    // Before the view loads, nothing is rebuilt here, since loadView builds the rows anyway.
    if (isViewLoaded()) rebuild();
}

Control* ActionMenu::rowForOption(size_t index) const { return index < rows_.size() ? rows_[index].get() : nullptr; }

void ActionMenu::loadView() {
    auto v = std::make_shared<View>(Rect{0, 0, kWidth, kRowHeight});
    v->setBackgroundColor(Color::white());
    setView(v);
    rebuild();
}

void ActionMenu::willBePresented() { rebuild(); }

void ActionMenu::rebuild() {
    View& v = *view();
    for (auto& r : rows_) r->removeFromSuperview();
    rows_.clear();
    // Rows capture indices into this copy, so options added later do not shift what a tap selects
    // until the next rebuild.
    shown_ = options_;
    for (auto& f : fixedOptions()) shown_.push_back(f);
    double y = 0;
    for (size_t i = 0; i < shown_.size(); ++i) {
        auto row = std::make_shared<MenuRow>(shown_[i].title, shown_[i].image);
        row->setFrame({0, y, kWidth, kRowHeight});
        // The tap handler holds the menu weakly, so its rows do not keep it alive.
        std::weak_ptr<fnd::Object> weak = weak_from_this();
        row->addTarget(TouchUpInside, [weak, i](Control&) {
            if (auto self = std::static_pointer_cast<ActionMenu>(weak.lock())) self->selectOption(i);
        });
        v.addSubview(row);
        rows_.push_back(row);
        y += kRowHeight;
        if (i + 1 < shown_.size()) {
            // Every row but the last gets a separator, which takes no touches so taps reach the
            // row. Its first frame is replaced at once by one in the row's own coordinates, on the
            // row's bottom edge.
            auto sep = std::make_shared<View>(Rect{16, y - 0.5, kWidth - 16, 0.5});
            sep->setBackgroundColor(Color::black().withAlpha(0.15));
            sep->setUserInteractionEnabled(false);
            row->addSubview(sep);
            sep->setFrame({16, kRowHeight - 0.5, kWidth - 16, 0.5});
        }
    }
    // The height is the row count times kRowHeight; with no options it is zero.
    v.setFrame({0, 0, kWidth, y});
    setPreferredContentSize({kWidth, y});
}

void ActionMenu::selectOption(size_t index) {
    // picking_ refuses a second selection while a dismissal is still running.
    if (index >= shown_.size() || picking_) return;
    auto handler = shown_[index].handler;
    // When not presented, there is nothing to dismiss, so the handler runs at once.
    if (!presentingViewController()) {
        if (handler) handler();
        return;
    }
    picking_ = true;
    // The strong reference keeps the menu alive until the dismissal finishes; the completion then
    // clears picking_ and runs the handler.
    auto self = std::static_pointer_cast<ActionMenu>(sharedController());
    dismissViewController(true, [self, handler] {
        self->picking_ = false;
        if (handler) handler();
    });
}

void ActionMenu::didDismissByTapOutside() {
    if (auto d = delegate()) d->actionMenuWasCancelled(*this);
}

}  // namespace ui
