#pragma once
// VDUReachabilityChecker — follows whether one host can be reached and tells its delegate
// each time the coarse status changes (0 unknown, 1 disconnected, 2 connected, 3 connected
// over a cellular network), on the main thread.
//
// The platform calls go through a table of five plain functions (create, set callback,
// schedule, unschedule, release), net::Reachability by default, which tests replace. The
// table cannot change while the checker is active.
//
// What a caller may rely on:
//  - start() schedules on the main run loop; the first report follows it there. stop()
//    sets the status back to unknown without telling the delegate.
//  - The delegate hears only real changes, once each.
//  - Messages go to the SDK logger, service "[VDUReachability]", codes "I-REA9020xx".

#include <cstdint>
#include <memory>
#include <string>

enum VDUReachabilityStatus : int32_t {
    VDUReachabilityUnknown = 0,
    VDUReachabilityDisconnected = 1,
    VDUReachabilityConnected = 2,
    VDUReachabilityConnectedCellular = 3,
};

class VDUReachabilityChecker;

class VDUReachabilityDelegate {
  public:
    virtual ~VDUReachabilityDelegate() = default;
    virtual void reachabilityStatusChanged(VDUReachabilityChecker& checker, VDUReachabilityStatus status) = 0;
};

using VDUReachabilityRef = std::shared_ptr<void>;
using VDUReachabilityCallback = void (*)(uint32_t flags, void* info);

struct VDUReachabilityApi {
    VDUReachabilityRef (*createWithNameFn)(const char* host);
    bool (*setCallbackFn)(const VDUReachabilityRef& reachability, VDUReachabilityCallback callback,
                          void* info);
    bool (*scheduleWithMainRunLoopFn)(const VDUReachabilityRef& reachability);
    bool (*unscheduleFromMainRunLoopFn)(const VDUReachabilityRef& reachability);
    void (*releaseFn)(const VDUReachabilityRef& reachability);
};
// The table over net::Reachability.
const VDUReachabilityApi* VDUDefaultReachabilityApi();

class VDUReachabilityChecker {
    struct Tag {};

  public:
    // Null (and 902001 logged) for an empty host. Does not start.
    static std::shared_ptr<VDUReachabilityChecker> make(std::weak_ptr<VDUReachabilityDelegate> delegate,
                                                        std::string host);
    VDUReachabilityChecker(Tag, std::weak_ptr<VDUReachabilityDelegate> delegate, std::string host);
    ~VDUReachabilityChecker();

    bool start();
    void stop();
    bool isActive() const { return bool(reachability_); }
    VDUReachabilityStatus reachabilityStatus() const { return status_; }
    const std::string& host() const { return host_; }
    const VDUReachabilityApi* reachabilityApi() const { return api_; }
    // Refused (902000) while active.
    void setReachabilityApi(const VDUReachabilityApi* api);
    void setReachabilityDelegate(std::weak_ptr<VDUReachabilityDelegate> delegate) {
        delegate_ = std::move(delegate);
    }
    std::shared_ptr<VDUReachabilityDelegate> reachabilityDelegate() const { return delegate_.lock(); }

    static VDUReachabilityStatus statusForFlags(uint32_t flags);
    void reachabilityFlagsChanged(uint32_t flags);

  private:
    static void callback(uint32_t flags, void* info);

    VDUReachabilityStatus status_ = VDUReachabilityUnknown;
    const VDUReachabilityApi* api_;
    VDUReachabilityRef reachability_;
    std::string host_;
    std::weak_ptr<VDUReachabilityDelegate> delegate_;
};
