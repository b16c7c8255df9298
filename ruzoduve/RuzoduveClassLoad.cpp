#include "ruzoduve/RuzoduveClassLoad.h"

#include <mutex>

#include "ruzoduve/core/VIROzo.h"
#include "ruzoduve/crash/RUZZerozidevez.h"
#include "ruzoduve/data_transport/ZVRCORApplication.h"
#include "ruzoduve/data_transport/ZVRCORFlatFileStorage.h"
#include "ruzoduve/data_transport/ZVRCORLifecycle.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploader.h"
#include "ruzoduve/installations/VADAradovazivuvs.h"

void RuzoduveLoadClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        VIROzo::load();
        RUZZerozidevez::load();
        VADAradovazivuvs::load();
        // The data transport: the application wrapper and the life-cycle forwarder, then the
        // storage of targets 999 to 1003 (whose creation starts the upload timer) and the
        // uploader of 1000 to 1003.
        ZVRCORApplication::load();
        ZVRCORLifecycle::load();
        ZVRCORFlatFileStorage::load();
        ZVRKVTUploader::load();
    });
}
