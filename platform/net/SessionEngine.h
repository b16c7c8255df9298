#pragma once
// net::SessionEngine — the one thread of the process that drives every transfer of every
// session with a curl multi handle. Sessions and tasks hand it commands (post); it sets up
// each attempt's easy handle, feeds curl the request and takes its answer, asks the
// delegate about certificate chains and redirects, keeps the task's timeouts and posts the
// results to the session's delegate queue. It reaches a task only through the side the task
// hands it (EngineTask.h), and a session only through what the session shows its callers.
// curl never follows redirects and never checks certificates itself: both decisions go to
// the delegate (Session.h), which may take its time while other transfers go on. A
// certificate chain is decided inside its handshake (TrustGate), and each session keeps its
// own connections for reuse (its ConnectionPool).
//
// libcurl is loaded and started on the engine thread (CurlLibrary.h): the first request,
// often made on the main thread at launch, does not wait for it. At launch the load waits
// for the first frame (FirstFrameGate); requests made meanwhile start after it. The engine
// lives for the process: transfers may end at exit.

#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/net/EngineTask.h"
#include "platform/net/Session.h"
#include "platform/net/TrustGate.h"

namespace net {

// The engine's state of one task: its easy handle and what the current attempt has seen.
// Engine thread only (but lastActivity, read by the timeout check).
struct EngineTask::Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    Response response;
    bool sawStatus = false;
    fnd::Data buffered;     // body kept back: completion tasks, and 3xx answers until decided
    bool holdBody = false;  // this answer's body is kept back
    bool tooLarge = false;  // the body passed the configuration's maximum
    bool badStatus = false;      // the answer's status is outside 100-599
    bool secure = false;         // a hop of this task used HTTPS
    bool crossedOrigin = false;  // a redirect left the first origin
    bool noResponse = false;     // the failure leaves the task without a response
    FILE* download = nullptr;
    std::string downloadPath;
    FILE* uploadFile = nullptr;
    size_t uploadOffset = 0;
    int redirects = 0;
    int reconnects = 0;           // new connections after closed ones (TransferPolicy)
    bool freshConnection = false;  // this attempt opens a connection of its own
    double started = 0;
    std::atomic<double> lastActivity{0};
    // Server trust: the gate of the handshake of this attempt's new connection (none when
    // curl reuses one), whether the delegate was asked, and why a refused one failed.
    std::shared_ptr<TrustGate> gate;
    bool trustAsked = false;
    std::optional<fnd::Error> trustError;
    bool timerArmed = false;
    bool active = false;  // in the multi handle
    bool finished = false;

    ~Transfer() { release(); }
    void release() {
        if (easy) curl_easy_cleanup(easy);
        easy = nullptr;
        if (headers) curl_slist_free_all(headers);
        headers = nullptr;
        if (uploadFile) fclose(uploadFile);
        uploadFile = nullptr;
        if (download) fclose(download);
        download = nullptr;
    }
};

// The connections one session keeps for reuse, in a curl share of their own. Made on any
// thread; its share is made by the session's first transfer, on the engine thread (making
// it is libcurl's first call, which loads the library: a session made at launch on the
// main thread must not pay for that there); dropped on the engine thread, once the
// session's last transfer is gone.
struct ConnectionPool {
    // Engine thread only.
    CURLSH* share() {
        if (!share_) {
            share_ = curl_share_init();
            curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        }
        return share_;
    }
    ~ConnectionPool() {
        if (share_) curl_share_cleanup(share_);
    }
    static std::shared_ptr<ConnectionPool> make();

  private:
    CURLSH* share_ = nullptr;
};

class SessionEngine {
  public:
    static SessionEngine& shared();

    // Runs `command` on the engine thread. The command counts as work for a virtual clock
    // from the moment it is handed over until it has run (and posted what it posts): a
    // timeout that fires on a queue is then seen through to the delegate before time moves
    // on. (An ActivityScope cannot do this: it belongs to one thread, and the hand-over
    // crosses two.)
    void post(std::function<void()> command);

    // A resumed task's transfer (again after a redirect).
    void start(const std::shared_ptr<EngineTask>& task);
    // Ends the task with `error` (a paused handshake through its gate).
    void fail(const std::shared_ptr<EngineTask>& task, fnd::Error error);
    // Once per temporary directory and process, on the engine thread.
    void sweepDownloads(std::string directory);

  private:
    SessionEngine();
    void run();

    bool configure(const std::shared_ptr<EngineTask>& task);
    void finishedTransfer(const std::shared_ptr<EngineTask>& task, CURLcode result);
    void detach(const std::shared_ptr<EngineTask>& task);
    void complete(const std::shared_ptr<EngineTask>& task, std::optional<fnd::Error> error);
    void refuse(const std::shared_ptr<EngineTask>& task, fnd::Error error);
    void askChallenge(const std::shared_ptr<EngineTask>& task);
    void askRedirect(const std::shared_ptr<EngineTask>& task);
    void armTimeout(const std::shared_ptr<EngineTask>& task);

    static EngineTask* moved(void* user);
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onWrite(char* data, size_t size, size_t count, void* user);
    static size_t onRead(char* data, size_t size, size_t count, void* user);
    static int onSeek(void* user, curl_off_t offset, int origin);
    static CURLcode onSslContext(CURL*, void* context, void* user);

    CURLM* multi_ = nullptr;  // set by the engine thread before started_
    std::mutex mutex_;
    bool started_ = false;  // guarded by mutex_
    std::deque<std::function<void()>> commands_;

    std::map<EngineTask*, std::shared_ptr<EngineTask>> running_;  // engine thread only
    std::set<std::string> swept_;                     // engine thread only
};

}  // namespace net
