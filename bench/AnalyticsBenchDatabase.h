#pragma once
// The scratch measurement database the analytics bundling benchmarks work on: a sandbox
// folder of its own with the database and the persisted configuration, one metadata
// record, and a whole clock hour well in the past that every stored raw event shares.
// The folder goes with the object.
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZAPersistedConfig.h"
#include "analytics/model/VZAStringAdditions.h"
#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"

class AnalyticsBenchDatabase {
  public:
    // `name` names the folder ("/tmp/vza-<name>-bench-…") and the preferences suite.
    explicit AnalyticsBenchDatabase(const std::string& name) {
        std::string templ = "/tmp/vza-" + name + "-bench-XXXXXX";
        if (!::mkdtemp(templ.data())) std::abort();
        dir = templ;
        fnd::FileManager::setSandboxRoot(dir);
        persisted = VZAPersistedConfig::create("com.vodade.zav.measurement." + name + "-bench");
        db = VZADatabase::createAtPath(dir + "/m.sql", persisted, nullptr);
        if (!db) std::abort();
        NanoSetString(&metadata, VZAPBSlot::MeasurementBundle::kAppId,
                      fnd::Value(std::string("1:1:ios:bench")));
        fingerprint = VZA64LSBMD5(*metadata.protoBuffer());
        hour = std::floor(VZADatabase::now() / 3600.0) * 3600.0 - 7200.0;
    }
    ~AnalyticsBenchDatabase() {
        db.reset();
        fnd::FileManager::setSandboxRoot("");
        (void)fnd::FileManager::defaultManager().removeItem(dir);
    }
    AnalyticsBenchDatabase(const AnalyticsBenchDatabase&) = delete;
    AnalyticsBenchDatabase& operator=(const AnalyticsBenchDatabase&) = delete;

    // Stores `count` raw events under the metadata record in one transaction; `event(i)`
    // makes the i-th.
    template <class MakeEvent>
    void storeRawEvents(int count, MakeEvent event) {
        db->performTransaction([&] {
            db->insertIfNotExistsRawEventMetadata(metadata, nullptr);
            for (int i = 0; i < count; ++i) {
                auto made = event(i);
                if (!made || !db->insertRawEvent(*made, fingerprint, false, nullptr)) return false;
            }
            return true;
        });
    }

    std::string dir;
    std::shared_ptr<VZAPersistedConfig> persisted;
    std::unique_ptr<VZADatabase> db;
    VZAPBMeasurementBundle metadata;
    int64_t fingerprint = 0;
    double hour = 0;
};
