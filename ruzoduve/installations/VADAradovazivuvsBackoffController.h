#pragma once
// VADAradovazivuvsBackoffController — remembers the outcome of the last requests to the
// installations service and says whether the next one may be sent: after an unrecoverable
// failure not for a day, after recoverable ones for 2, 4, 8 … s (plus under a second of
// jitter), at most 30 minutes; a success allows the next request at once and restarts
// the count. Both operations lock, so any queue may call them. State lives in memory only.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "ruzoduve/installations/VADAradovazivuvsBackoffEventData.h"

class VADAradovazivuvsBackoffControllerProtocol {
  public:
    virtual ~VADAradovazivuvsBackoffControllerProtocol() = default;
    virtual void registerEvent(int64_t eventType) = 0;
    virtual bool isNextRequestAllowed() = 0;
};

using VADAradovazivuvsCurrentDateProvider = std::function<fnd::Date()>;

// The shared provider of the current date (the dispatch clock's date, so tests on the
// virtual clock move it).
VADAradovazivuvsCurrentDateProvider VADAradovazivuvsSystemDateProvider();

class VADAradovazivuvsBackoffController : public VADAradovazivuvsBackoffControllerProtocol {
  public:
    VADAradovazivuvsBackoffController();
    explicit VADAradovazivuvsBackoffController(VADAradovazivuvsCurrentDateProvider currentDateProvider);

    void registerEvent(int64_t eventType) override;
    bool isNextRequestAllowed() override;

    const VADAradovazivuvsCurrentDateProvider& currentDateProvider() const { return currentDateProvider_; }
    std::optional<VADAradovazivuvsBackoffEventData> lastEventData() const;

  private:
    VADAradovazivuvsCurrentDateProvider currentDateProvider_;
    mutable std::mutex mutex_;
    std::optional<VADAradovazivuvsBackoffEventData> lastEventData_;
};
