#pragma once
// LibrariesAccessController — asks for access to the music library, the photo library
// and the camera (with the microphone). Every completion runs on the main queue, later
// than the call, so the player's handlers run on the main thread.

#include <functional>

class LibrariesAccessController {
  public:
    // YES when the music library is authorised; already authorised answers without a prompt.
    static void requestAccessToMusicLibraryWithCompletion(std::function<void(bool granted)> completion);
    // Always asks the photo library; YES exactly when it is authorised.
    static void requestAccessToPhotosWithCompletion(std::function<void(bool granted)> completion);
    // Camera first; only when it is granted is the microphone asked: (YES, its answer).
    // A refused camera answers (NO, NO) without asking for the microphone.
    static void requestAccessToVideoCameraWithCompletion(
        std::function<void(bool camera, bool microphone)> completion);
};
