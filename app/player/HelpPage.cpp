#include "app/player/HelpPage.h"

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Button.h"
#include "platform/ui/Layer.h"
#include "platform/ui/WebView.h"

namespace {
std::shared_ptr<ui::WebView>& shownPage() {
    static std::shared_ptr<ui::WebView>& page = *new std::shared_ptr<ui::WebView>;
    return page;
}
}  // namespace

const std::shared_ptr<ui::WebView>& HelpPage::view() {
    return shownPage();
}

void HelpPage::installControl() {
    std::weak_ptr<LarkspanViewController> weak = vc_.weakController();
    vc_.screen().helpButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto vc = weak.lock()) vc->onHelp();
    });
}

void HelpPage::onHelp() {
    fnd::log(fnd::LogLevel::Notice, "onHelp");
    std::shared_ptr<ui::WebView>& page = shownPage();
    ui::View& root = vc_.screen();
    // A page left over from a screen that has gone is not this screen's: dropped, and the
    // press shows the page here.
    if (page && page->superview() != &root) {
        page->removeFromSuperview();
        page.reset();
    }
    if (page) {
        page->removeFromSuperview();
        page.reset();
        return;
    }
    page = std::make_shared<ui::WebView>(root.bounds().insetBy(kInset, kInset));
    // A framed sheet, told apart from the white screen behind it.
    page->layer().setCornerRadius(10);
    page->layer().setBorderWidth(1);
    page->layer().setBorderColor(ui::Color::rgb255(200, 200, 208));
    root.addSubview(page);
    std::optional<std::string> path = fnd::Bundle::main().pathForResource("index", "html", "LarkspanHelp");
    if (path)
        page->loadFile(*path);
    else
        fnd::log(fnd::LogLevel::Notice, "onHelp: the help page is not in the app's resources");
}
