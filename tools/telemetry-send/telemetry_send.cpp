// telemetry-send: sends telemetry events through the real data transport (transport,
// transformer, flat-file storage, upload coordinator and uploader) in a given sandbox, and
// waits until their target's store is empty, i.e. every event was delivered (or deleted
// by the service's answer).
//
//   telemetry-send --sandbox DIR [--mapping ID] [--target T] [--tier Q] [--count N]
//                  [--payload TEXT | --payload-size BYTES] [--event-code C]
//                  [--url BASE] [--server-url URL] [--ca FILE] [--wait SECONDS]
//
// Each event whose storing is confirmed prints "stored <event ID> <payload text>" (the text
// gets " #<n>" when several events are sent). --count 0 sends
// nothing and only uploads what an earlier run left. --wait 0 exits as soon as the events
// are stored; otherwise the exit status is 0 once the store is empty, 3 when SECONDS pass
// first. --url sets the upload base (LARKSPAN_TELEMETRY_URL), --server-url one URL for
// every target, --ca a CA file to trust for TLS.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileManager.h"
#include "platform/net/ServerTrust.h"
#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORLifecycle.h"
#include "ruzoduve/data_transport/ZVRCORTransport.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploader.h"

namespace {

class TelemetrySendPayload : public ZVRCOREventDataObject {
  public:
    explicit TelemetrySendPayload(fnd::Data bytes) : bytes_(std::move(bytes)) {}
    std::optional<fnd::Data> transportBytes() override { return bytes_; }

  private:
    fnd::Data bytes_;
};

int usage() {
    std::fprintf(stderr,
                 "usage: telemetry-send --sandbox DIR [--mapping ID] [--target T] [--tier Q] [--count N]\n"
                 "       [--payload TEXT | --payload-size BYTES] [--event-code C] [--url BASE]\n"
                 "       [--server-url URL] [--ca FILE] [--wait SECONDS]\n");
    return 2;
}

// Whether the target has neither events nor batches on disk.
bool storeEmpty(const std::shared_ptr<ZVRCORFlatFileStorage>& storage, int64_t target) {
    bool events = true, batches = true;
    dispatch::Semaphore done(0);
    storage->hasEventsForTarget(target, [&](bool any) {
        events = any;
        done.signal();
    });
    done.wait();
    storage->batchIDsForTarget(target, [&](std::optional<std::set<int64_t>> ids) {
        batches = ids && !ids->empty();
        done.signal();
    });
    done.wait();
    return !events && !batches;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sandbox, mapping = "1206", payloadText = "telemetry-send event", ca;
    int64_t target = 1000, tier = 3, count = 1, payloadSize = -1;
    std::optional<int64_t> eventCode;
    double wait = 60;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!v) return usage();
        ++i;
        if (a == "--sandbox")
            sandbox = v;
        else if (a == "--mapping")
            mapping = v;
        else if (a == "--target")
            target = std::strtoll(v, nullptr, 10);
        else if (a == "--tier")
            tier = std::strtoll(v, nullptr, 10);
        else if (a == "--count")
            count = std::strtoll(v, nullptr, 10);
        else if (a == "--payload")
            payloadText = v;
        else if (a == "--payload-size")
            payloadSize = std::strtoll(v, nullptr, 10);
        else if (a == "--event-code")
            eventCode = std::strtoll(v, nullptr, 10);
        else if (a == "--url")
            ::setenv("LARKSPAN_TELEMETRY_URL", v, 1);
        else if (a == "--server-url") {
            auto url = fnd::URL::parse(v);
            if (!url) return usage();
            ZVRKVTUploader::setTestServerURL(*url);
        } else if (a == "--ca")
            ca = v;
        else if (a == "--wait")
            wait = std::strtod(v, nullptr);
        else
            return usage();
    }
    if (sandbox.empty() || tier < 0 || tier > 5 || count < 0) return usage();
    fnd::FileManager::setSandboxRoot(sandbox);
    if (!ca.empty()) {
        std::ifstream in(ca);
        std::stringstream pem;
        pem << in.rdbuf();
        if (!net::ServerTrust::addAnchorCertificates(pem.str())) {
            std::fprintf(stderr, "telemetry-send: no certificate in %s\n", ca.c_str());
            return 2;
        }
    }

    ZVRCOREvent::registerForCoding();
    ZVRCORClock::registerForCoding();
    ZVRCORApplication::load();
    ZVRCORLifecycle::load();
    ZVRCORFlatFileStorage::load();
    ZVRKVTUploader::load();
    auto storage = ZVRCORFlatFileStorage::sharedInstance();

    auto transport = ZVRCORTransport::make(mapping, {}, target);
    if (!transport) return usage();
    fnd::Data payload = payloadSize >= 0 ? fnd::Data(size_t(payloadSize), 0x5a)
                                         : fnd::Data(payloadText.begin(), payloadText.end());
    dispatch::Semaphore stored(0);
    for (int64_t n = 0; n < count; ++n) {
        auto event = transport->eventForTransport();
        std::string label = payloadSize >= 0 ? std::to_string(payloadSize) + " bytes" : payloadText;
        if (payloadSize < 0 && count > 1) {
            label = payloadText + " #" + std::to_string(n);
            event->setDataObject(
                std::make_shared<TelemetrySendPayload>(fnd::Data(label.begin(), label.end())));
        } else {
            event->setDataObject(std::make_shared<TelemetrySendPayload>(payload));
        }
        event->setQosTier(int(tier));
        if (eventCode) event->setEventCode(*eventCode);
        const std::string id = event->eventID();
        transport->sendDataEvent(*event, [id, label, stored](bool written, std::optional<fnd::Error> error) {
            if (written)
                std::printf("stored %s %s\n", id.c_str(), label.c_str());
            else
                std::printf("not stored %s: %s\n", id.c_str(), error ? error->description().c_str() : "");
            std::fflush(stdout);
            stored.signal();
        });
    }
    for (int64_t n = 0; n < count; ++n) stored.wait();
    if (wait <= 0) return 0;

    const double deadline = dispatch::Clock::now() + wait;
    while (dispatch::Clock::now() < deadline) {
        dispatch::RunLoop::main().runUntil(dispatch::Clock::now() + 0.2);
        if (storeEmpty(storage, target) &&
            ZVRKVTUploader::sharedInstance()->uploadOperationQueue().operationCount() == 0) {
            std::printf("uploaded: the store of target %lld is empty\n", (long long)target);
            return 0;
        }
    }
    std::printf("still stored after %g s\n", wait);
    return 3;
}
