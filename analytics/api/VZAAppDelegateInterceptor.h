#pragma once
// VZAAppDelegateInterceptor — analytics' view of the app delegate's callbacks, registered
// behind the app-delegate proxy when analytics starts. It keeps no state.
//
// What a caller may rely on:
// - An opened URL (either open-URL callback) reaches VZAAnalytics::handleOpenURL, and a
//   continued web-browsing activity's page does too (so the open-URL listener hears it);
//   the interceptor answers false, so the app's own answer decides and the app still
//   handles the URL itself (the player still loads an opened song).
// - Background URL-session events go to the SDK network client's hand-off for that
//   session; the restoration handler of an activity is never called here.
// - Callbacks run on whatever thread the application calls its delegate on.

#include <memory>

#include "platform/foundation/Object.h"

class VZAAppDelegateInterceptor : public fnd::Object {
  public:
    static constexpr const char* kRuntimeClassName = "VZAAppDelegateInterceptor";

    // The one object, made once and kept for the process (the proxy holds it weakly).
    static std::shared_ptr<VZAAppDelegateInterceptor> sharedInstance();
    // Registers the runtime class with its four callbacks (idempotent).
    static void registerRuntimeClass();

    VZAAppDelegateInterceptor();
};
