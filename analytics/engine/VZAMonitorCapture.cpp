/*
 * Keeps a process-wide stack of live captures, linked through outer_ and guarded by one mutex.
 * Constructing a capture pushes it, destroying it restores the capture it hid, and record appends
 * to whichever capture is innermost. A separate atomic count lets isActive answer without taking
 * the lock. Each capture's own mutex guards its records, so a test may read them while another
 * thread records.
 */
#include "analytics/engine/VZAMonitorCapture.h"

#include <algorithm>
#include <atomic>

namespace {
std::mutex& vzaMonitorCaptureMutex() {
    static std::mutex m;
    return m;
}
VZAMonitorCapture* gVZAMonitorCapture = nullptr;
std::atomic<int> gVZAMonitorCaptureCount{0};
}  // namespace

bool VZAMonitorCapture::isActive() {
    return gVZAMonitorCaptureCount.load(std::memory_order_relaxed) > 0;
}

VZAMonitorCapture::VZAMonitorCapture() {
    std::lock_guard lock(vzaMonitorCaptureMutex());
    outer_ = gVZAMonitorCapture;
    gVZAMonitorCapture = this;
    gVZAMonitorCaptureCount.fetch_add(1, std::memory_order_relaxed);
}

// Restores outer_, so captures must end in the reverse order of their creation.
VZAMonitorCapture::~VZAMonitorCapture() {
    std::lock_guard lock(vzaMonitorCaptureMutex());
    gVZAMonitorCapture = outer_;
    gVZAMonitorCaptureCount.fetch_sub(1, std::memory_order_relaxed);
}

void VZAMonitorCapture::record(VZAMonitorRecord record) {
    std::lock_guard lock(vzaMonitorCaptureMutex());
    if (!gVZAMonitorCapture) return;
    // The global lock is taken first, then the capture's lock: the innermost capture cannot be
    // destroyed between the check and the push.
    std::lock_guard inner(gVZAMonitorCapture->mutex_);
    gVZAMonitorCapture->records_.push_back(std::move(record));
}

std::vector<VZAMonitorRecord> VZAMonitorCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<int64_t> VZAMonitorCapture::codes() const {
    std::lock_guard lock(mutex_);
    std::vector<int64_t> out;
    for (const auto& r : records_) out.push_back(r.code);
    return out;
}

bool VZAMonitorCapture::containsCode(int64_t code) const {
    auto all = codes();
    return std::find(all.begin(), all.end(), code) != all.end();
}

void VZAMonitorCapture::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}
