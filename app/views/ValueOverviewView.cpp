/*
 * Builds the value overlay: the constructor fixes the 200 x 104 panel's look and creates both
 * labels, overviewWithTitle fills them, the update methods replace their text, and layoutSubviews
 * places them in the current bounds.
 */
#include "app/views/ValueOverviewView.h"

#include "app/views/Theme.h"
#include "platform/ui/Label.h"

ValueOverviewView::ValueOverviewView() : ui::View(ui::Rect(0, 0, kWidth, kHeight)) {
    setBackgroundColor(ThemeDarkColor.withAlpha(0.88));
    // The overlay only displays values; it takes no touches of its own.
    setUserInteractionEnabled(false);
    layer().setShadowColor(ui::Color::black());
    layer().setShadowOpacity(0.25);
    layer().setShadowOffset({0, 4});
    layer().setShadowRadius(10);

    titleLabel_ = std::make_shared<ui::Label>();
    titleLabel_->setFont(ui::Font::system(15, ui::Font::Weight::Semibold));
    titleLabel_->setTextColor(ThemeLineColor);
    titleLabel_->setTextAlignment(ui::TextAlignment::Center);
    addSubview(titleLabel_);

    valueLabel_ = std::make_shared<ui::Label>();
    valueLabel_->setFont(ui::Font::system(34, ui::Font::Weight::Bold));
    valueLabel_->setTextColor(ui::Color::white());
    valueLabel_->setTextAlignment(ui::TextAlignment::Center);
    addSubview(valueLabel_);
}

// The value goes through updateValue, so it is set the same way as every later change.
std::shared_ptr<ValueOverviewView> ValueOverviewView::overviewWithTitle(const std::string& title,
                                                                        const std::string& initialValue) {
    auto view = std::make_shared<ValueOverviewView>();
    view->titleLabel_->setText(title);
    view->updateValue(initialValue);
    return view;
}

void ValueOverviewView::updateValue(const std::string& value) { valueLabel_->setText(value); }

void ValueOverviewView::updateTitle(const std::string& title) { titleLabel_->setText(title); }

// At the standard 200 x 104 size the title is 176 x 22 at y = 14 and the value is 176 x 52 from y
// = 40, which leaves 12 points at each side and at the bottom.
void ValueOverviewView::layoutSubviews() {
    ui::View::layoutSubviews();
    layer().setCornerRadius(5);
    ui::Rect b = bounds();
    titleLabel_->setFrame({12, 14, b.width() - 24, 22});
    valueLabel_->setFrame({12, 40, b.width() - 24, b.height() - 52});
}
