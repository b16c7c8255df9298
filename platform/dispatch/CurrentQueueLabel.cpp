#include "platform/dispatch/CurrentQueueLabel.h"

namespace dispatch {

namespace {
// Initial-exec: the thread's static TLS block, read without a call into the dynamic
// loader (which may allocate), so the read is safe inside a signal handler.
__thread const char* tCurrentQueueLabel __attribute__((tls_model("initial-exec"))) = nullptr;
}  // namespace

const char* currentQueueLabel() noexcept {
    return tCurrentQueueLabel;
}

namespace detail {

CurrentQueueLabelScope::CurrentQueueLabelScope(const char* label) noexcept : outer_(tCurrentQueueLabel) {
    tCurrentQueueLabel = label;
}

CurrentQueueLabelScope::~CurrentQueueLabelScope() {
    tCurrentQueueLabel = outer_;
}

}  // namespace detail

}  // namespace dispatch
