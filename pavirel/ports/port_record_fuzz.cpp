// Reads any bytes as a port record, and a record that reads back must survive a write and
// a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pavirel/ports/PVPort.h"
#include "pavirel/ports/PVPortRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::span<const uint8_t> bytes(data, size);
    (void)PVPort::portNameFromDataRepresentation(bytes);
    (void)PVPort::portAudioComponentDescriptionFromDataRepresentation(bytes);
    (void)PVPort::isVirtualPortFromDataRepresentation(bytes);
    auto port = std::make_shared<PVPort>();
    if (!port->loadFromDataRepresentation(bytes)) return 0;
    (void)port->simplifiedTitle();
    (void)PVPort::simplifiedTitleForPeerName(port->name(), port->title());
    const auto written = port->dataRepresentationWithResourceHost(nullptr);
    auto again = std::make_shared<PVPort>();
    if (!again->loadFromDataRepresentation(written)) std::abort();
    if (again->dataRepresentationWithResourceHost(nullptr) != written) std::abort();
    return 0;
}
