#include "app/player/HelpPage.h"

#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/WebView.h"

namespace {
std::shared_ptr<ui::WebView>& shownPage() {
    static std::shared_ptr<ui::WebView>& page = *new std::shared_ptr<ui::WebView>;
    return page;
}
// What goes with the page: the clear layer under it that takes a click outside, and the
// close button on its corner.
std::shared_ptr<ui::Button>& shownOutside() {
    static std::shared_ptr<ui::Button>& outside = *new std::shared_ptr<ui::Button>;
    return outside;
}
std::shared_ptr<ui::Button>& shownCloseButton() {
    static std::shared_ptr<ui::Button>& close = *new std::shared_ptr<ui::Button>;
    return close;
}
void helpPageRemoveShown() {
    for (std::shared_ptr<ui::Button>* b : {&shownOutside(), &shownCloseButton()}) {
        if (*b) (*b)->removeFromSuperview();
        b->reset();
    }
    if (shownPage()) shownPage()->removeFromSuperview();
    shownPage().reset();
}
}  // namespace

const std::shared_ptr<ui::WebView>& HelpPage::view() {
    return shownPage();
}

const std::shared_ptr<ui::Button>& HelpPage::closeButton() {
    return shownCloseButton();
}

const std::shared_ptr<ui::Button>& HelpPage::outside() {
    return shownOutside();
}

void HelpPage::installControl() {
    std::weak_ptr<HelpPage> weak = weak_from_this();
    screenAccess_.screen().helpButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->onHelp();
    });
}

void HelpPage::onHelp() {
    fnd::log(fnd::LogLevel::Notice, "onHelp");
    std::shared_ptr<ui::WebView>& page = shownPage();
    ui::View& root = screenAccess_.screen();
    // A page left over from a screen that has gone is not this screen's: dropped, and the
    // press shows the page here.
    if (page && page->superview() != &root) helpPageRemoveShown();
    if (page) {
        helpPageRemoveShown();
        return;
    }
    std::weak_ptr<HelpPage> weak = weak_from_this();
    auto close = [weak](ui::Control&) {
        if (auto self = weak.lock(); self && HelpPage::view()) self->onHelp();
    };
    // A click anywhere outside the page takes it away (and does nothing else), as a
    // click outside a popover does.
    auto outside = std::make_shared<ui::Button>(root.bounds());
    outside->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleHeight);
    outside->setIsAccessibilityElement(false);
    outside->addTarget(ui::TouchUpInside, close);
    root.addSubview(outside);
    shownOutside() = outside;

    page = std::make_shared<ui::WebView>(root.bounds().insetBy(kInset, kInset));
    page->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleHeight);
    // A framed sheet, told apart from the white screen behind it.
    page->layer().setCornerRadius(10);
    page->layer().setBorderWidth(1);
    page->layer().setBorderColor(ui::Color::rgb255(200, 200, 208));
    root.addSubview(page);

    const ui::Rect f = page->frame();
    auto closeButton = std::make_shared<ui::Button>(
        ui::Rect{f.maxX() - kCloseButtonSize - 6, f.y() + 6, kCloseButtonSize, kCloseButtonSize});
    closeButton->setAutoresizingMask(ui::FlexibleLeftMargin | ui::FlexibleBottomMargin);
    closeButton->setTitle("\u00d7");
    closeButton->titleLabel().setFont(ui::Font::system(26));
    closeButton->setTitleColor(ui::Color::rgb255(40, 44, 51));
    closeButton->setBackgroundColor(ui::Color::rgb255(236, 238, 242));
    closeButton->layer().setCornerRadius(kCloseButtonSize / 2);
    closeButton->setAccessibilityLabel("Close Help");
    closeButton->addTarget(ui::TouchUpInside, close);
    root.addSubview(closeButton);
    shownCloseButton() = closeButton;
    std::optional<std::string> path = fnd::Bundle::main().pathForResource("index", "html", "LarkspanHelp");
    if (path)
        page->loadFile(*path);
    else
        fnd::log(fnd::LogLevel::Notice, "onHelp: the help page is not in the app's resources");
}
