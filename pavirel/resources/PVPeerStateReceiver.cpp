/*
 * Reassembles a signed state push from one peer into a dictionary. receive() runs on whatever
 * thread delivers a datagram: it filters by sender, length and running_, checks the signature,
 * copies the segment out and posts handle() to the main queue through a weak pointer. handle()
 * takes segments strictly in order, keeping part 0 in memory as property-list bytes and streaming
 * every later part to a temporary file through takeResourceData(). A timer, restarted on each
 * accepted segment, drives the re-requests and the time-out. setup(), reached through
 * startLoadWithFirstPacket(), must run first, because nothing is taken while running_ is false;
 * cleanup() ends every path and deletes the files.
 */
#include "pavirel/resources/PVPeerStateReceiver.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Utf8.h"

namespace {
// Process-wide override for the free-space check in takeResourceData(); while the flag is false
// the stored count is ignored.
std::atomic<bool> gFreeSpaceOverridden{false};
std::atomic<uint64_t> gFreeSpace{0};

// Maps the codes used by abortWithError() and timeoutFired() to their texts; 2 and any other code
// read as "IO Error".
const char* peerStateReceiverErrorText(int64_t code) {
    switch (code) {
        case 0:
            return "Timed out";
        case 1:
            return "Invalid response from peer";
        default:
            return "IO Error";
    }
}
}  // namespace

// The count is stored before the flag, so a reader that sees the flag set also sees its count;
// clearing stores 0 and then false.
void PVPeerStateReceiver::setFreeSpaceOverride(std::optional<uint64_t> bytes) {
    gFreeSpace.store(bytes.value_or(0));
    gFreeSpaceOverridden.store(bytes.has_value());
}

std::shared_ptr<PVPeerStateReceiver> PVPeerStateReceiver::make(
    std::shared_ptr<DBPeer> peer, std::shared_ptr<DBLocalEndpoint> endpoint,
    std::shared_ptr<PVSignatureValidator> validator) {
    return std::make_shared<PVPeerStateReceiver>(std::move(peer), std::move(endpoint), std::move(validator));
}

// A null validator is replaced by a default-constructed one, so receive() can always call
// validator_.
PVPeerStateReceiver::PVPeerStateReceiver(std::shared_ptr<DBPeer> peer,
                                         std::shared_ptr<DBLocalEndpoint> endpoint,
                                         std::shared_ptr<PVSignatureValidator> validator)
    : peer_(std::move(peer)),
      endpoint_(std::move(endpoint)),
      validator_(validator ? std::move(validator) : std::make_shared<PVSignatureValidator>()) {}

// Deletes any temporary files and leaves the endpoint whatever state the load is in; cleanup() may
// already have run through cancel().
PVPeerStateReceiver::~PVPeerStateReceiver() {
    cleanup();
}

// Works only while the receiver is owned by a shared_ptr, as make() provides; the weak pointer
// lets queued blocks and timers skip a receiver that is already destroyed.
std::weak_ptr<PVPeerStateReceiver> PVPeerStateReceiver::weakSelf() {
    return std::static_pointer_cast<PVPeerStateReceiver>(shared_from_this());
}

// Asserts that a completion is set, then resets the per-load state: three retries for the whole
// load, a 0.2 s timer, empty buffers and name set, and the position at part 0, segment 0.
// Datagrams are only taken once running_ is true.
void PVPeerStateReceiver::setup() {
    PVAssertCondition(bool(completion_), "Must have completionBlock", "PVPeerStateReceiver", 65);
    running_.store(true);
    retryCount_ = kRetries;
    restartTimer(kTimeout);
    dictionaryData_.clear();
    resourceFiles_.clear();
    names_.clear();
    totalBytes_ = 0;
    if (endpoint_)
        endpoint_->addReceiveDelegate(std::static_pointer_cast<PVPeerStateReceiver>(shared_from_this()));
    nextSegment_ = 0;
    resource_ = 0;
}

// The first packet is attributed to peer_, so it passes the sender check in receive(); its segment
// is still handled later, on the main queue.
void PVPeerStateReceiver::startLoadWithFirstPacket(const uint8_t* bytes, size_t length) {
    PVLog(1, "PVPeerStateReceiver: start loading first packet");
    setup();
    receive(bytes, length, peer_);
}

void PVPeerStateReceiver::endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                                   const std::shared_ptr<DBPeer>& from) {
    receive(bytes, length, from);
}

void PVPeerStateReceiver::receive(const uint8_t* bytes, uint64_t length,
                                  const std::shared_ptr<DBPeer>& from) {
    // Only datagrams from peer_ (compared by pointer) that hold the three bytes needed to read the
    // type at index 2 are looked at, and none once cleanup() has cleared running_.
    if (from.get() != peer_.get() || length < 3 || !running_.load()) return;
    const uint8_t type = bytes[2];
    auto weak = weakSelf();
    if (type == PVMessageTypeStateWait) {
        dispatch::Queue::main().async([weak] {
            if (auto self = weak.lock()) self->handleWait();
        });
        return;
    }
    if (type != PVMessageTypeStatePush && type != PVMessageTypeStateSegment) return;
    // Checked here, on the delivering thread; acted on, on the main queue.
    const PVBytes message(bytes, size_t(length));
    // A push that fails to parse, is unsigned or fails the validator aborts with code 1; the abort
    // is posted to the main queue and is skipped if the load has already ended.
    auto push = PVReadStatePush(message);
    if (!push || !push->isSigned() ||
        !validator_->validateSignature(push->signature, push->signedContent.bytes())) {
        fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s", peer_->description().c_str());
        dispatch::Queue::main().async([weak] {
            if (auto self = weak.lock(); self && self->running_.load()) self->abortWithError(1);
        });
        return;
    }
    // The fields and data are copied out because the datagram's bytes belong to the caller and
    // handle() runs later.
    Segment s;
    s.parts = push->segment.partCount;
    s.part = push->segment.partIndex;
    s.count = push->segment.segmentCount;
    s.index = push->segment.segmentIndex;
    s.data.assign(push->segment.data.begin(), push->segment.data.end());
    dispatch::Queue::main().async([weak, s = std::move(s)]() mutable {
        if (auto self = weak.lock()) self->handle(std::move(s));
    });
}

void PVPeerStateReceiver::handleWait() {
    if (running_.load()) restartTimer(kWaitTimeout);
}

void PVPeerStateReceiver::handle(Segment s) {
    if (!running_.load()) return;
    // Zero parts and zero segments is the empty state, which completes with neither dictionary nor
    // error. It is tested before the bounds check, which would reject part 0 of 0 parts.
    if (s.parts == 0 && s.count == 0) {
        cleanup();
        complete(std::nullopt, std::nullopt);
        return;
    }
    // Bounds of a push: a part past the part count, an index past the segment count, or
    // more parts or segments than this receiver takes.
    if (s.part >= s.parts || s.index >= s.count || s.parts > kMaxParts || s.count > kMaxSegments) {
        fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (invalid length)",
                  peer_->description().c_str());
        return abortWithError(1);
    }
    // A segment of any other part, or one ahead of the expected index, is a gap. One re-request
    // for the expected position is sent, and later gaps are ignored until an in-order segment
    // clears awaitingRetry_ or the timer fires. Example: expecting part 1 segment 4, segment 6
    // arrives, so part 1 from segment 4 is re-requested.
    if (s.part != resource_ || s.index > nextSegment_) {
        if (awaitingRetry_) return;
        PVLog(1, "Rerequesting after receiving segment %d of resource %d; expected segment %d, resource %d",
              int(s.index), int(s.part), int(nextSegment_), int(resource_));
        awaitingRetry_ = true;
        sendRerequest(resource_, nextSegment_);
        restartTimer(kTimeout);
        return;
    }
    // Repeats of segments already taken are dropped without restarting the timer.
    if (s.index < nextSegment_) return;
    awaitingRetry_ = false;
    // The budget counts every accepted data byte of all parts, name blocks included. It is checked
    // after adding, so the segment that crosses 256 MiB aborts with code 1.
    totalBytes_ += s.data.size();
    if (totalBytes_ > kMaxTotalBytes) {
        fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (too large)",
                  peer_->description().c_str());
        return abortWithError(1);
    }
    if (s.part == 0) {
        dictionaryData_.insert(dictionaryData_.end(), s.data.begin(), s.data.end());
    } else if (!takeResourceData(s)) {
        return;  // aborted
    }
    restartTimer(kTimeout);
    // On the last segment of the last part the receiver leaves the endpoint, acknowledges with a
    // StateWait so the sender can stop waiting, and builds the result; running_ stays true until
    // processAndFinish() calls cleanup().
    if (s.index == s.count - 1) {
        if (s.part == s.parts - 1) {
            if (endpoint_) endpoint_->removeReceiveDelegate(this);
            const auto ack = PVWriteStateWait();
            DBPeerSendMessage(*peer_, ack.data(), ack.size());
            processAndFinish();
            return;
        }
        // Closing the stream flushes the finished part's file; the next part starts at segment 0
        // and must open with its name block.
        stream_.reset();
        currentName_.clear();
        ++resource_;
        nextSegment_ = 0;
    } else {
        nextSegment_ = s.index + 1;
    }
}

// Returns false only after aborting, so handle() stops at once. Segment 0 of a part carries the
// name block and opens a new file; later segments write to that stream.
bool PVPeerStateReceiver::takeResourceData(const Segment& s) {
    const std::string peerText = peer_->description();
    PVBytes bytes = s.data;
    if (s.index > 0) {
        if (!stream_) {
            fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (out of sequence)",
                      peerText.c_str());
            abortWithError(1);
            return false;
        }
    } else {
        // The name block: header length h (at least its own 5 bytes), block length, name
        // length, the name at h.
        if (bytes.size() < 5) {
            fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (invalid length)",
                      peerText.c_str());
            abortWithError(1);
            return false;
        }
        const size_t h = bytes[0], block = PVRead16(bytes, 1), nameLength = PVRead16(bytes, 3);
        // The name must lie inside the block, and the block inside the segment. Example: h 5, name
        // length 4 and block 9 put the name in bytes 5 to 8 and the data from byte 9.
        if (h < 5 || h + nameLength > block || block > bytes.size()) {
            fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (invalid length)",
                      peerText.c_str());
            abortWithError(1);
            return false;
        }
        const std::string name(bytes.begin() + long(h), bytes.begin() + long(h + nameLength));
        if (!fnd::utf8::isValid(name)) {
            fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (bad metadata)",
                      peerText.c_str());
            abortWithError(1);
            return false;
        }
        if (!names_.insert(name).second) {
            fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (repeated resource %s)",
                      peerText.c_str(), name.c_str());
            abortWithError(1);
            return false;
        }
        // The whole part must fit: within the budget and the free space of the disk.
        auto& fm = fnd::FileManager::defaultManager();
        const std::string dir = fm.temporaryDirectory();
        uint64_t free = 0;
        // If the file manager cannot report free space, free stays 0 and the check below aborts.
        if (gFreeSpaceOverridden.load()) {
            free = gFreeSpace.load();
        } else if (auto f = fm.freeSpace(dir); f.ok()) {
            free = *f;
        }
        // Estimates the part as the segment count times this first segment's length; count is
        // already at most kMaxSegments, so the product cannot overflow. The free < reserve test
        // comes first, so free - kFreeSpaceReserve cannot wrap. Example: 1,000 segments of 1,400
        // bytes need 1,400,000 bytes above the 64 MiB reserve.
        const uint64_t expected = uint64_t(s.count) * s.data.size();
        if (expected > kMaxTotalBytes || free < kFreeSpaceReserve || expected > free - kFreeSpaceReserve) {
            fnd::logf(fnd::LogLevel::Error, "Invalid state content packet from %s (too large)",
                      peerText.c_str());
            abortWithError(1);
            return false;
        }
        currentName_ = name;
        std::string path = dir + "/state-XXXXXXX";
        (void)fm.createDirectory(dir, true);
        // mkstemp replaces the X's in place and creates the file; the descriptor is closed and the
        // file is reopened as a truncating binary stream.
        const int fd = ::mkstemp(path.data());
        if (fd < 0) {
            fnd::logf(fnd::LogLevel::Error, "Couldn't open output stream when loading state resource from %s",
                      peerText.c_str());
            abortWithError(2);
            return false;
        }
        ::close(fd);
        // Recorded before the stream is opened, so cleanup() deletes the file even when opening
        // fails.
        resourceFiles_.push_back({name, path});
        stream_ = std::make_unique<std::ofstream>(path, std::ios::binary | std::ios::trunc);
        if (!stream_->is_open()) {
            fnd::logf(fnd::LogLevel::Error, "Couldn't open output stream when loading state resource from %s",
                      peerText.c_str());
            abortWithError(2);
            return false;
        }
        // Skips the name block, so only the part's content reaches the file.
        bytes = bytes.subspan(block);
    }
    stream_->write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!*stream_) {
        fnd::logf(fnd::LogLevel::Error, "Couldn't write to output stream when loading state resource from %s",
                  peerText.c_str());
        abortWithError(2);
        return false;
    }
    return true;
}

// Cancels the pending timer first, so only one is ever armed; the weak capture keeps the timer
// from extending the receiver's life.
void PVPeerStateReceiver::restartTimer(double seconds) {
    timer_.cancel();
    auto weak = weakSelf();
    timer_ = dispatch::Queue::main().after(seconds, [weak] {
        if (auto self = weak.lock()) self->timeoutFired();
    });
}

void PVPeerStateReceiver::timeoutFired() {
    if (!running_.load()) return;
    timer_ = {};
    awaitingRetry_ = false;
    // retryCount_ is set once per load, not per gap. With kRetries 3, the first three silences
    // each re-request the expected position and the fourth completes with code 0. Clearing
    // awaitingRetry_ lets the next gap re-request again.
    if (retryCount_-- != 0) {
        sendRerequest(resource_, nextSegment_);
        restartTimer(kTimeout);
        return;
    }
    fnd::logf(fnd::LogLevel::Error, "Timed out loading state from %s", peer_->description().c_str());
    cleanup();
    complete(std::nullopt, fnd::Error(kPVPeerStateReceiverErrorDomain, 0, peerStateReceiverErrorText(0)));
}

void PVPeerStateReceiver::sendRerequest(uint16_t part, uint32_t segment) {
    const auto m = PVWriteStateRerequest(part, segment);
    DBPeerSendMessage(*peer_, m.data(), m.size());
}

// Part 0xFFFF, segment 0 is the stop request to the sender. No completion runs, and a receiver
// that is not running sends nothing.
void PVPeerStateReceiver::cancel() {
    if (!running_.load()) return;
    sendRerequest(0xFFFF, 0);
    cleanup();
}

// Completes even when cancel() found the load already stopped.
void PVPeerStateReceiver::abortWithError(int64_t code) {
    cancel();
    complete(std::nullopt,
             fnd::Error(kPVPeerStateReceiverErrorDomain, code, peerStateReceiverErrorText(code)));
}

void PVPeerStateReceiver::complete(std::optional<fnd::Dictionary> d, std::optional<fnd::Error> e) {
    // Calls a copy, so a completion that replaces the block while it runs does not destroy the
    // function being called.
    auto c = completion_;
    if (c) c(std::move(d), std::move(e));
}

void PVPeerStateReceiver::processAndFinish() {
    PVLog(1, "Successfully recevied state from %s", peer_->name().c_str());
    // The last part's stream is still open here; closing it flushes the file before it is read
    // back.
    stream_.reset();
    std::optional<fnd::Dictionary> dictionary;
    if (auto v = fnd::plist::parse(dictionaryData_); v.ok() && v->isDictionary())
        dictionary = v->dictionary();
    // Bytes that do not parse as a dictionary complete like the empty state, with neither
    // dictionary nor error.
    if (!dictionary) {
        cleanup();
        complete(std::nullopt, std::nullopt);
        return;
    }
    for (const auto& [name, path] : resourceFiles_) {
        // Each file is read back, capped at kMaxTotalBytes, and stored as data under its part's
        // name; a failed read aborts with code 2, which also removes the files.
        auto bytes = fnd::FileManager::defaultManager().contentsOfFile(path, kMaxTotalBytes);
        if (!bytes.ok()) {
            fnd::logf(fnd::LogLevel::Error, "Couldn't read saved file when loading state from peer %s: %s",
                      peer_->description().c_str(), bytes.error().description().c_str());
            abortWithError(2);
            return;
        }
        dictionary->set(name, fnd::Value(std::move(*bytes)));
    }
    PVLog(1, "Received state from %s", peer_->name().c_str());
    cleanup();
    complete(std::move(dictionary), std::nullopt);
}

// Can run more than once, since later runs find nothing to cancel or delete. Clearing running_
// makes receive() and queued handlers ignore anything still arriving. Deletion errors are
// swallowed through ec. names_ and totalBytes_ are left for setup() to reset.
void PVPeerStateReceiver::cleanup() {
    timer_.cancel();
    timer_ = {};
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
    running_.store(false);
    dictionaryData_.clear();
    currentName_.clear();
    stream_.reset();
    std::error_code ec;
    for (const auto& [name, path] : resourceFiles_) std::filesystem::remove(path, ec);
    resourceFiles_.clear();
}
