#pragma once
// AccessPopupInfo — what an access popup says: a title, a message and an image. The four
// canned infos take their texts from the app's localized strings and their images from
// its resources; all four share the message "ACCESS_DENIED_MESSAGE", and the photos
// popup shows the music library's image.

#include <memory>
#include <string>

#include "platform/ui/Image.h"

class AccessPopupInfo {
  public:
    std::string title;
    std::string message;
    ui::ImagePtr image;

    static std::shared_ptr<AccessPopupInfo> popupInfoWithTitle(std::string title, std::string message,
                                                               ui::ImagePtr image);
    static std::shared_ptr<AccessPopupInfo> cameraAccessDeniedInfo();
    static std::shared_ptr<AccessPopupInfo> micAccessDeniedInfo();
    static std::shared_ptr<AccessPopupInfo> musicLibraryAccessDeniedInfo();
    static std::shared_ptr<AccessPopupInfo> photosAccessDeniedInfo();
    static std::string accessDeniedMessage();
};
