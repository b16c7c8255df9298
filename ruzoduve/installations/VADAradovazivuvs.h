#pragma once
// VADAradovazivuvs — the installations client of one configured app, as other SDK
// components use it: the installation ID, an auth token, deletion.
//
// What a caller may rely on:
// - The class registers the library "ruzo-install" from its class-load hook (load());
//   every configured app then gets one instance, created eagerly while the app is
//   configured and kept by the app's container.
// - Creation checks the app's options: a missing app name, API key, Vodade app ID or
//   project ID, or an API key not of the form "A" + 38 letters, digits, "-" or "_",
//   raises fnd::Exception named "com.ruzoduve.installations" listing every problem.
// - installations() raises the same exception before the default app is configured.
// - Each completion runs once, on the main queue, with a value or an error of the domain
//   "com.ruzoduve.installations" (codes 0, 1, 2; HTTP failures as code 0 with their
//   response; anything else code 0 with the original underneath). A thread that waits for
//   a completion must not be the main thread.
// - The public methods may be called from any thread; concurrent calls share work.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "ruzoduve/core/ZARAdidade.h"
#include "ruzoduve/core/ZIZOravuderoContainer.h"
#include "ruzoduve/installations/VADAradovazivuvsAuthTokenResult.h"
#include "ruzoduve/installations/VADAradovazivuvsIDController.h"

class VIROzo;

inline constexpr const char* kVADAradovazivuvsExceptionName = "com.ruzoduve.installations";
inline constexpr const char* kVADAradovazivuvsLibraryName = "ruzo-install";

// The component protocol: what the app's container hands out for installations.
class VADAradovazivuvsInstanceProvider {
  public:
    virtual ~VADAradovazivuvsInstanceProvider() = default;
    static const RUZProtocol& protocol();
};

class VADAradovazivuvs : public fnd::Object, public VADAradovazivuvsInstanceProvider {
    struct Tag {};

  public:
    using IDHandler =
        std::function<void(std::optional<std::string> identifier, std::optional<fnd::Error> error)>;
    using TokenHandler = std::function<void(std::optional<VADAradovazivuvsAuthTokenResult> tokenResult,
                                            std::optional<fnd::Error> error)>;
    using DeleteHandler = std::function<void(std::optional<fnd::Error> error)>;

    // Class-load hook.
    static void load();
    static std::vector<std::shared_ptr<ZIZOravudero>> componentsToRegister();

    static std::shared_ptr<VADAradovazivuvs> installations();
    static std::shared_ptr<VADAradovazivuvs> installationsWithApp(const std::shared_ptr<VIROzo>& app);

    static std::shared_ptr<VADAradovazivuvs> initWithApp(const VIROzo& app);
    static std::shared_ptr<VADAradovazivuvs> initWitAppOptions(const std::shared_ptr<ZARAdidade>& appOptions,
                                                               const std::string& appName);
    static std::shared_ptr<VADAradovazivuvs> initWithAppOptions(
        const std::shared_ptr<ZARAdidade>& appOptions, const std::string& appName,
        std::shared_ptr<VADAradovazivuvsIDController> installationsIDController, bool prefetchAuthToken);
    VADAradovazivuvs(Tag, std::shared_ptr<ZARAdidade> appOptions, std::string appName,
                     std::shared_ptr<VADAradovazivuvsIDController> installationsIDController);

    void installationIDWithCompletion(IDHandler completion);
    void authTokenWithCompletion(TokenHandler completion);
    void authTokenForcingRefresh(bool forceRefresh, TokenHandler completion);
    void deleteWithCompletion(DeleteHandler completion);

    const std::shared_ptr<ZARAdidade>& appOptions() const { return appOptions_; }
    const std::string& appName() const { return appName_; }
    const std::shared_ptr<VADAradovazivuvsIDController>& installationsIDController() const {
        return installationsIDController_;
    }

    // Raise fnd::Exception{"com.ruzoduve.installations", …} on a problem.
    static void validateAppOptions(const ZARAdidade& appOptions, const std::string& appName);
    static void validateAPIKey(const std::optional<std::string>& APIKey);
    static void assertCompatibleIIDVersion();
    static bool isIIDVersionCompatible();

  private:
    std::shared_ptr<ZARAdidade> appOptions_;
    std::string appName_;
    std::shared_ptr<VADAradovazivuvsIDController> installationsIDController_;
};
