#pragma once
// net::EngineTask — a task as the engine that drives its transfer (SessionEngine) sees it: what
// the transfer reads of the task, and the few changes a transfer makes to it (the request of the
// next hop, the answer, the count of body bytes, the outcome). Task implements it privately and
// hands itself over only to the engine, when it is resumed or cancelled: callers of Task see none
// of this, and only the engine changes a task's transfer state.
//
// Threads: the engine thread, but where said otherwise.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/HttpMessage.h"

namespace net {

class Task;
struct ConnectionPool;  // a session's connections kept for reuse (SessionEngine.h)

class EngineTask {
  public:
    struct Transfer;  // the engine's state of the task (SessionEngine.h)

    // Any thread.
    virtual Task& task() = 0;
    // The engine's state, made by the engine when it first takes the task; kept by the task.
    virtual std::unique_ptr<Transfer>& transfer() = 0;
    // The connections of the task's session.
    virtual ConnectionPool& connections() = 0;
    // The request body from memory (none when it comes from a file or there is none).
    virtual const std::optional<fnd::Data>& uploadData() const = 0;
    // The file the request body comes from; empty when none.
    virtual const std::string& uploadFile() const = 0;
    // A completion takes the body whole, so the engine keeps it back.
    virtual bool keepsBody() const = 0;
    // What countOfBytesReceived() answers from now on.
    virtual void setReceived(uint64_t bytes) = 0;
    // The next hop's request becomes the current one; its body (or none) is what is sent.
    virtual void redirect(const Request& request) = 0;
    // The answer of the current hop becomes the task's response.
    virtual void answered(const Response& response) = 0;
    // The task is completed, with `error` if it failed; a failed task keeps its response only
    // when `keepResponse`. Answers the response the task ends with.
    virtual std::optional<Response> complete(const std::optional<fnd::Error>& error, bool keepResponse) = 0;

    // On the session's delegate queue. Hands the outcome to the completion the task was made
    // with (the body or the download's file, which exists only during the call); false when it
    // has none, and its delegate is to hear it.
    virtual bool callCompletion(fnd::Data& body, const std::string& downloadPath,
                                const std::optional<Response>& response, const std::optional<fnd::Error>& error) = 0;
    // On the session's delegate queue, last: the session lets go of the completed task.
    virtual void finished() = 0;

  protected:
    virtual ~EngineTask() = default;
};

}  // namespace net
