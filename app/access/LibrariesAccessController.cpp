/*
 * Wraps the platform's access prompts for the music library, the photo library, the camera and the
 * microphone. Each method turns the platform status into a yes/no answer and always delivers it
 * through an async call on the main queue. A null completion is allowed and is then not called.
 * The camera request chains into the microphone request only after the camera is granted.
 */
#include "app/access/LibrariesAccessController.h"

#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/MediaLibrary.h"
#include "platform/media/PhotoLibrary.h"

using media::AccessAuthorization;
using media::MediaLibrary;

void LibrariesAccessController::requestAccessToMusicLibraryWithCompletion(
    std::function<void(bool)> completion) {
    // The already-granted case still answers through the main queue instead of calling the
    // completion directly, so the completion always runs after this method has returned.
    if (MediaLibrary::authorizationStatus() == MediaLibrary::AuthorizationStatus::Authorized) {
        dispatch::Queue::main().async([completion = std::move(completion)] {
            if (completion) completion(true);
        });
        return;
    }
    MediaLibrary::requestAuthorization(
        [completion = std::move(completion)](MediaLibrary::AuthorizationStatus status) {
            bool granted = status == MediaLibrary::AuthorizationStatus::Authorized;
            // The authorization callback's thread is not assumed, so the answer is moved to the
            // main queue here.
            dispatch::Queue::main().async([completion, granted] {
                if (completion) completion(granted);
            });
        });
}

void LibrariesAccessController::requestAccessToPhotosWithCompletion(std::function<void(bool)> completion) {
    // There is no early return for an existing grant here. The request is made on every call, and
    // the answer comes from its callback.
    media::PhotoLibrary::authorization().request(
        [completion = std::move(completion)](AccessAuthorization::Status s) {
            bool granted = s == AccessAuthorization::Status::Authorized;
            dispatch::Queue::main().async([completion, granted] {
                if (completion) completion(granted);
            });
        });
}

void LibrariesAccessController::requestAccessToVideoCameraWithCompletion(
    std::function<void(bool, bool)> completion) {
    media::CaptureDevice::videoAuthorization().request(
        [completion = std::move(completion)](AccessAuthorization::Status s) {
            if (s != AccessAuthorization::Status::Authorized) {
                dispatch::Queue::main().async([completion] {
                    if (completion) completion(false, false);
                });
                return;
            }
            // The microphone is asked only once the camera is granted. Its answer is passed on as
            // the second value, so the camera can be granted while the microphone is refused.
            audio::Session::shared().requestRecordPermission([completion](bool microphone) {
                dispatch::Queue::main().async([completion, microphone] {
                    if (completion) completion(true, microphone);
                });
            });
        });
}
