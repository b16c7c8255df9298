#pragma once
// VDUNetworkURLSession — one HTTP request of the SDK's HTTP client in a URL session of its
// own: POST bodies from memory or, for background transfers, from a temporary file; GETs
// as downloads; the body collected; server trust checked; 300, 301, 302 and 307 redirects
// refused; the result posted to the main queue through the completion handler, once.
//
// Session IDs are "com.vdu.network.background-upload-<UUID>"; each is also the background
// session's identifier and the name of its upload file. Temporary files of the network
// directory older than an hour (by creation date: birth time where the file system keeps
// one, else change time) are deleted when a POST starts and when a task completes.
//
// The class keeps a map from session IDs to live session objects (weakly) and the system
// completion handlers handed over with background events.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/net/Session.h"
#include "ruzoduve/utilities/VDUNetworkLoggerDelegate.h"

class VDUNetworkURLSession : public net::SessionDelegate,
                             public std::enable_shared_from_this<VDUNetworkURLSession> {
    struct Tag {};

  public:
    using CompletionHandler = std::function<void(std::optional<net::Response>, std::optional<fnd::Data>,
                                                 const std::string& sessionID, std::optional<fnd::Error>)>;
    using SystemCompletionHandler = std::function<void()>;

    static std::shared_ptr<VDUNetworkURLSession> make(
        std::weak_ptr<VDUNetworkLoggerDelegate> loggerDelegate = {});
    VDUNetworkURLSession(Tag, std::weak_ptr<VDUNetworkLoggerDelegate> loggerDelegate);

    // The session ID, or nullopt when no URL session or task could be made (the handler
    // then gets code 2 on the main queue).
    std::optional<std::string> sessionIDFromAsyncPOSTRequest(const net::Request& request,
                                                             CompletionHandler handler);
    std::optional<std::string> sessionIDFromAsyncGETRequest(const net::Request& request,
                                                            CompletionHandler handler);

    bool isBackgroundNetworkEnabled() const { return backgroundNetworkEnabled_; }
    void setBackgroundNetworkEnabled(bool on) { backgroundNetworkEnabled_ = on; }
    std::string sessionID() const;
    void setSessionID(std::string id);
    const std::string& networkDirectory() const { return networkDirectory_; }
    std::string uploadingFilePath() const;
    std::shared_ptr<net::Session> URLSession() const { return session_.lock(); }
    std::string description() const;

    // URL-session delegate calls.
    void didReceiveData(net::Session&, net::Task&, const fnd::Data& data) override;
    void didFinishDownloading(net::Session&, net::Task&, const std::string& path) override;
    void didComplete(net::Session&, net::Task&, const std::optional<fnd::Error>& error) override;
    void didReceiveChallenge(net::Session&, net::Task&, const net::AuthenticationChallenge& challenge,
                             ChallengeCompletion completion) override;
    void willPerformRedirection(net::Session&, net::Task&, const net::Response& response,
                                net::Request proposed, RedirectCompletion completion) override;
    void didFinishEventsForBackgroundSession(net::Session& session) override;

    // Background events the system hands over at a relaunch.
    static void handleEventsForBackgroundURLSessionID(const std::string& identifier,
                                                      SystemCompletionHandler handler);
    static std::shared_ptr<VDUNetworkURLSession> fetcherWithSessionIdentifier(const std::string& identifier);
    static void setSessionInFetcherMap(const std::shared_ptr<VDUNetworkURLSession>& session,
                                       const std::string& id);
    static std::shared_ptr<VDUNetworkURLSession> sessionFromFetcherMapForSessionID(const std::string& id);
    void addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& identifier);
    void callSystemCompletionHandler(const std::string& identifier);

    // Deletes entries of `directory` whose creation date lies more than `age` seconds from
    // now (either way).
    void maybeRemoveTempFiles(const std::string& directory, double age);

    // Tests: the clock of the age check, and how URL sessions are made (null: none).
    static void setDateProviderForTesting(std::function<fnd::Date()> now);
    using SessionFactory = std::function<std::shared_ptr<net::Session>(
        net::SessionConfiguration, std::shared_ptr<net::SessionDelegate>, dispatch::Queue)>;
    static void setSessionFactoryForTesting(SessionFactory factory);

  private:
    void log(VDULoggerLevel level, int64_t code, const std::string& message,
             std::vector<VDPResolution> contexts = {});
    bool ensureTemporaryDirectoryExists();
    // Marks the item for device backups to skip; a failure is logged (901016).
    void excludeFromBackup(const std::string& path);
    void removeTempItem(const std::string& path);
    std::optional<std::string> start(std::shared_ptr<net::Session> session, std::shared_ptr<net::Task> task,
                                     const net::Request& request, CompletionHandler handler);
    void callCompletionHandler(const CompletionHandler& handler, std::optional<net::Response> response,
                               std::optional<fnd::Data> data, std::optional<fnd::Error> error);
    static void populate(net::SessionConfiguration& config, const net::Request& request);

    mutable std::mutex mutex_;
    CompletionHandler completionHandler_;
    std::string sessionID_;
    std::weak_ptr<net::Session> session_;
    std::string networkDirectory_;
    std::optional<fnd::Data> downloadedData_;
    net::Request request_;
    bool backgroundNetworkEnabled_ = false;
    std::weak_ptr<VDUNetworkLoggerDelegate> loggerDelegate_;
};
