/*
 * Builds the access popup's screen in code, as a fixed 420×360 form sheet. accessPopupWithInfo
 * stores the info and sets the presentation. loadView lays out an image, a title, a message and
 * two buttons. viewDidLoad then copies the info's image and texts into them, so the info has to be
 * set before the view loads. Cancel dismisses the popup. Settings opens the settings URL when the
 * system can open it and leaves the popup shown.
 */
#include "app/access/AccessPopupViewController.h"

#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/URLLauncher.h"

std::shared_ptr<AccessPopupViewController> AccessPopupViewController::accessPopupWithInfo(
    std::shared_ptr<AccessPopupInfo> info) {
    auto popup = std::make_shared<AccessPopupViewController>();
    popup->info = std::move(info);
    popup->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    // Same size as the root view made in loadView, so the sheet and its layout agree.
    popup->setPreferredContentSize(kSize);
    return popup;
}

void AccessPopupViewController::loadView() {
    auto root = std::make_shared<ui::View>(ui::Rect(0, 0, kSize.width, kSize.height));
    root->setBackgroundColor(ui::Color::white());
    // With a 420-point width and m = 20, w is 380. The image is centred at x = (420 − 96) / 2 =
    // 162, and the labels run from x = 20 to x = 400.
    const double m = 20, w = kSize.width - 2 * m;
    imageView = std::make_shared<ui::ImageView>();
    imageView->setFrame({(kSize.width - 96) / 2, m, 96, 96});
    imageView->setContentMode(ui::ContentMode::ScaleAspectFit);
    titleLabel = std::make_shared<ui::Label>();
    titleLabel->setFont(ui::Font::boldSystem(20));
    titleLabel->setTextAlignment(ui::TextAlignment::Center);
    titleLabel->setFrame({m, 130, w, 30});
    messageLabel = std::make_shared<ui::Label>();
    messageLabel->setFont(ui::Font::system(16));
    messageLabel->setTextAlignment(ui::TextAlignment::Center);
    messageLabel->setNumberOfLines(0);
    messageLabel->setFrame({m, 170, w, 100});
    auto button = [&](const std::string& title, double x) {
        // Each button is 380 / 2 − 5 = 185 wide and sits at y = 360 − 64 = 296. Cancel starts at x
        // = 20, and Settings starts at 20 + 190 + 5 = 215 and ends at 400, so there is a 10-point
        // gap between them.
        auto b = std::make_shared<ui::Button>(ui::Rect(x, kSize.height - 64, w / 2 - 5, 44),
                                              ui::Button::Type::System);
        b->setTitle(title, ui::StateNormal);
        root->addSubview(b);
        return b;
    };
    for (const auto& v :
         {std::static_pointer_cast<ui::View>(imageView), std::static_pointer_cast<ui::View>(titleLabel),
          std::static_pointer_cast<ui::View>(messageLabel)})
        root->addSubview(v);
    cancelButton = button("Cancel", m);
    settingsButton = button("Settings", m + w / 2 + 5);
    // The button closures hold only a weak reference to what sharedController() returns. A tap
    // that comes after that object has gone does nothing.
    std::weak_ptr<AccessPopupViewController> weak =
        std::static_pointer_cast<AccessPopupViewController>(sharedController());
    cancelButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->cancelButtonTapped();
    });
    settingsButton->addTarget(ui::TouchUpInside, [weak](ui::Control&) {
        if (auto self = weak.lock()) self->settingsButtonTapped();
    });
    setView(root);
}

void AccessPopupViewController::viewDidLoad() {
    ui::ViewController::viewDidLoad();
    // With no info the labels stay empty and the image view shows nothing.
    if (!info) return;
    imageView->setImage(info->image);
    titleLabel->setText(info->title);
    messageLabel->setText(info->message);
}

void AccessPopupViewController::cancelButtonTapped() {
    dismissViewController(true);
}

void AccessPopupViewController::settingsButtonTapped() {
    // The popup is not dismissed here. It is still showing when the user comes back from the
    // settings page.
    if (ui::URLLauncher::canOpen(kSettingsURL)) ui::URLLauncher::open(kSettingsURL);
}
