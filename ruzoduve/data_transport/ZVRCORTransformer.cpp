/*
 * Runs each event through a transport's transformers on a serial queue and hands the result to the
 * storage the registrar holds for the event's target. A background task stays open until the
 * caller's completion has run. A process-wide instance is created on first use or replaced through
 * setSharedInstance, both under one mutex.
 */
#include "ruzoduve/data_transport/ZVRCORTransformer.h"

#include <atomic>
#include <mutex>

#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCOREvent.h"
#include "ruzoduve/data_transport/ZVRCORLog.h"
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"

namespace {
std::mutex mutex;
std::shared_ptr<ZVRCORTransformer>& installed() {
    // The holder is heap-allocated and never freed, so the shared instance outlives static
    // destruction at exit.
    static auto* transformer = new std::shared_ptr<ZVRCORTransformer>;
    return *transformer;
}
}  // namespace

ZVRCORTransformer::ZVRCORTransformer()
    : ZVRCORTransformer(ZVRCORApplication::sharedApplication(), ZVRCORRegistrar::sharedInstance()) {}

ZVRCORTransformer::ZVRCORTransformer(ZVRCORApplicationProtocol& application,
                                     std::shared_ptr<ZVRCORRegistrar> registrar)
    : eventWritingQueue_(dispatch::Queue::serial("com.vodade.ZVRCORTransformer")),
      application_(application),
      registrar_(std::move(registrar)) {}

void ZVRCORTransformer::transformEvent(std::shared_ptr<ZVRCOREvent> event,
                                       const std::vector<std::shared_ptr<ZVRCOREventTransformer>>& transformers,
                                       Completion completion) {
    // Shared by the expiration handler and the wrapper; exchange(0) lets only the first of the two
    // end the real task, and the other passes 0.
    auto task = std::make_shared<std::atomic<ZVRCORApplicationProtocol::TaskID>>(0);
    auto& app = application_;
    task->store(
        app.beginBackgroundTaskWithName("ZVRTransformer", [&app, task] { app.endBackgroundTask(task->exchange(0)); }));
    // Runs the caller's completion before ending the task, so the task also covers that
    // completion.
    Completion wrapper = [&app, task, completion](bool written, std::optional<fnd::Error> error) {
        if (completion) completion(written, std::move(error));
        app.endBackgroundTask(task->exchange(0));
    };
    auto registrar = registrar_;
    eventWritingQueue_.async([event, transformers, wrapper, registrar] {
        std::shared_ptr<ZVRCOREvent> result = event;
        for (const auto& t : transformers) {
            if (!t) {
                ZVRCORLog(1000, 4, "Transformer doesn't implement transformZVREvent: %@", "(null)");
                return wrapper(false, std::nullopt);
            }
            ZVRCORLog(0, 1, "Applying a transformer to event %@", event->eventID());
            result = t->transformZVREvent(event);
            if (!result) return wrapper(false, std::nullopt);
        }
        // The storage is looked up by the transformed event's target, so a transformer that
        // changes the target redirects where the event is stored.
        auto storage = registrar->storageForTarget(result->target());
        if (!storage) {
            ZVRCORLog(0, 1, "No event storage for target %ld; event %@ not stored.", long(result->target()),
                      result->eventID());
            return wrapper(false, fnd::Error(kErrorDomain, 2, "No storage is registered for the event's target."));
        }
        storage->storeEvent(result, wrapper);
    });
}

// An empty synchronous block returns only after every block queued before it has run.
void ZVRCORTransformer::appWillTerminate(ZVRCORApplicationProtocol&) { eventWritingQueue_.sync([] {}); }

std::shared_ptr<ZVRCORTransformer> ZVRCORTransformer::sharedInstance() {
    std::lock_guard lock(mutex);
    // A transport takes this pointer when it is built, so a later setSharedInstance reaches only
    // transports made afterwards or handed the new one through setTransformerInstance.
    if (!installed()) installed() = std::make_shared<ZVRCORTransformer>();
    return installed();
}

void ZVRCORTransformer::setSharedInstance(std::shared_ptr<ZVRCORTransformer> transformer) {
    std::lock_guard lock(mutex);
    installed() = std::move(transformer);
}
