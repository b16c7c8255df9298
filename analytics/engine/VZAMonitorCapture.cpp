#include "analytics/engine/VZAMonitorCapture.h"

#include <algorithm>

namespace {
std::mutex& vzaMonitorCaptureMutex() {
    static std::mutex m;
    return m;
}
VZAMonitorCapture* gVZAMonitorCapture = nullptr;
}  // namespace

VZAMonitorCapture::VZAMonitorCapture() {
    std::lock_guard lock(vzaMonitorCaptureMutex());
    outer_ = gVZAMonitorCapture;
    gVZAMonitorCapture = this;
}

VZAMonitorCapture::~VZAMonitorCapture() {
    std::lock_guard lock(vzaMonitorCaptureMutex());
    gVZAMonitorCapture = outer_;
}

void VZAMonitorCapture::record(VZAMonitorRecord record) {
    std::lock_guard lock(vzaMonitorCaptureMutex());
    if (!gVZAMonitorCapture) return;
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
