/*
 * Builds the data for the access-denied popups: a title, a message and an image. The four canned
 * infos go through one helper, which looks up the title under a localization key, uses the shared
 * "access denied" text as the message, and loads a named image from the app's resources.
 */
#include "app/access/AccessPopupInfo.h"

#include "app/views/LocalizedString.h"

std::shared_ptr<AccessPopupInfo> AccessPopupInfo::popupInfoWithTitle(std::string title, std::string message,
                                                                     ui::ImagePtr image) {
    // Each call returns a new instance, so a caller can change the fields without affecting other
    // popups.
    auto info = std::make_shared<AccessPopupInfo>();
    info->title = std::move(title);
    info->message = std::move(message);
    info->image = std::move(image);
    return info;
}

std::string AccessPopupInfo::accessDeniedMessage() {
    return LocalizedString("ACCESS_DENIED_MESSAGE");
}

namespace {
// titleKey is a localization key, not shown text. imageName is the name of a resource image.
std::shared_ptr<AccessPopupInfo> canned(const char* titleKey, const char* imageName) {
    return AccessPopupInfo::popupInfoWithTitle(
        LocalizedString(titleKey), AccessPopupInfo::accessDeniedMessage(), ui::Image::named(imageName));
}
}  // namespace

std::shared_ptr<AccessPopupInfo> AccessPopupInfo::cameraAccessDeniedInfo() {
    return canned("ACCESS_DENIED_TO_CAMERA", "CameraAccessDenied");
}

std::shared_ptr<AccessPopupInfo> AccessPopupInfo::micAccessDeniedInfo() {
    return canned("ACCESS_DENIED_TO_MIC", "MicAccessDenied");
}

std::shared_ptr<AccessPopupInfo> AccessPopupInfo::musicLibraryAccessDeniedInfo() {
    return canned("ACCESS_DENIED_TO_MUSIC_LIBRARY", "MusicLibraryAccessDenied");
}

std::shared_ptr<AccessPopupInfo> AccessPopupInfo::photosAccessDeniedInfo() {
    return canned("ACCESS_DENIED_TO_PHOTOS", "MusicLibraryAccessDenied");
}
