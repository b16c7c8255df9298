#pragma once
// Test helper: a registry whose address map a test fills by hand, so that datagrams from
// an address count as coming from a known peer without discovery.

#include <memory>
#include <utility>

#include "pavirel/databus/DBRegistry.h"

namespace pvtest {

struct MappableRegistry : DBRegistry {
    static std::shared_ptr<MappableRegistry> make(std::shared_ptr<DBLocalEndpoint> endpoint) {
        auto r = std::shared_ptr<MappableRegistry>(new MappableRegistry);
        r->initWithServiceType("pavirel", std::move(endpoint));
        return r;
    }
    using DBRegistry::mapAddress;
};

}  // namespace pvtest
