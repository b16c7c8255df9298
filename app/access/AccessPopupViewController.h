#pragma once
// AccessPopupViewController — the popup shown when the user refused access to a library
// or the camera: the info's image, title and message, a Cancel button that closes it and
// a Settings button that opens the app's settings page (when the desktop can) and leaves
// the popup up, so that the user finds it again on return. Shown as a form sheet.

#include <memory>

#include "app/access/AccessPopupInfo.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ViewController.h"

class AccessPopupViewController : public ui::ViewController {
  public:
    // Where the Settings button goes.
    static constexpr const char* kSettingsURL = "app-settings:";
    static constexpr ui::Size kSize{420, 360};

    static std::shared_ptr<AccessPopupViewController> accessPopupWithInfo(
        std::shared_ptr<AccessPopupInfo> info);

    std::shared_ptr<ui::ImageView> imageView;
    std::shared_ptr<ui::Label> titleLabel;
    std::shared_ptr<ui::Label> messageLabel;
    std::shared_ptr<ui::Button> cancelButton;
    std::shared_ptr<ui::Button> settingsButton;
    std::shared_ptr<AccessPopupInfo> info;

    void loadView() override;
    void viewDidLoad() override;
    void cancelButtonTapped();
    void settingsButtonTapped();
};
