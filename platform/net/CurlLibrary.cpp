#include "platform/net/CurlLibrary.h"

#include "platform/foundation/LazyEntries.h"
#include "platform/foundation/LazyLibrary.h"

// Each listed function gets an entry of its own name that jumps through a slot; the slot
// holds a first-call thunk until the library is loaded (LazyEntries.h).
extern "C" {
__attribute__((visibility("hidden"))) void curlLibraryResolve(void** slot);
#define LK_LAZY_FUNCTION(name) LK_LAZY_SLOT_DECLARATION(curlLibrary, name)
#include "platform/net/CurlSymbols.h"
#undef LK_LAZY_FUNCTION
}
#define LK_LAZY_FUNCTION(name) LK_LAZY_ENTRY(curlLibrary, name)
#include "platform/net/CurlSymbols.h"
#undef LK_LAZY_FUNCTION
LK_LAZY_FIRST_CALL(curlLibrary)

namespace net {

namespace {

// The soname of the ABI the headers describe (libcurl has kept 4 since 2006).
const char* const curlLibraryNames[] = {"libcurl.so.4"};

const fnd::LazyLibrary::Function curlLibraryFunctions[] = {
#define LK_LAZY_FUNCTION(name) {&curlLibrarySlot_##name, #name},
#include "platform/net/CurlSymbols.h"
#undef LK_LAZY_FUNCTION
};

constinit fnd::LazyLibrary curlLibrary("libcurl", curlLibraryNames, curlLibraryFunctions);

}  // namespace

bool CurlLibrary::loaded() { return curlLibrary.loaded(); }

void CurlLibrary::load() { curlLibrary.load(); }

}  // namespace net

extern "C" void curlLibraryResolve(void** slot) {
    (void)slot;  // every slot is filled at once
    net::CurlLibrary::load();
}
