/*
 * Splits a state dictionary into parts and hands out their segments one at a time. Part 0 is the
 * binary property list of the values kept in the dictionary; each qualifying large data value
 * becomes its own later part, in the order taken. nextMessage() builds a segment from the shared
 * position and didSendMessage() advances it, while endpoint() moves it from another thread when
 * the receiver re-requests; lock_ guards that position. After the last part, nextMessage() waits
 * kEndWait for a re-request before ending.
 */
#include "pavirel/resources/PVPeerStateSender.h"

#include <algorithm>
#include <cmath>

#include "pavirel/types/PVMessages.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

PVPeerStateSender::PVPeerStateSender(std::shared_ptr<DBPeer> peer)
    : PVPeerResourceSenderBase(std::move(peer)) {}

std::shared_ptr<PVPeerStateSender> PVPeerStateSender::make(std::shared_ptr<DBPeer> peer,
                                                           const fnd::Dictionary& state,
                                                           std::shared_ptr<DBLocalEndpoint> endpoint) {
    auto s = std::make_shared<PVPeerStateSender>(std::move(peer));
    // segmentData is what one segment holds after kPVStateSegmentOverhead; a key's name block, the
    // key's length plus 5 bytes, must fit there.
    const int64_t segmentData = int64_t(s->packetSize()) - int64_t(kPVStateSegmentOverhead);
    fnd::Dictionary rest;
    for (const auto& [key, value] : state) {
        // A name block that does not fit one segment (or its 16-bit length) keeps the
        // value in the dictionary; so does every value past the 65,534th part.
        const bool fits = int64_t(key.size()) + 5 <= std::min<int64_t>(segmentData, 0xFFFF);
        // Only data values longer than kLargeValue become parts; the 0xFFFE cap keeps
        // names_.size() + 1 within the uint16_t part count that nextMessage() writes.
        if (value.isData() && value.data().size() > kLargeValue && fits && s->names_.size() < 0xFFFE &&
            !s->resources_.count(key)) {
            s->names_.push_back(key);
            s->resources_[key] = value.data();
        } else {
            rest.set(key, value);
        }
    }
    auto data = fnd::plist::serialize(fnd::Value(rest), fnd::plist::Format::Binary);
    // A dictionary that fails to serialize makes make() return null.
    if (!data.ok()) {
        fnd::logf(fnd::LogLevel::Error, "Error serializing state dictionary: %s",
                  data.error().description().c_str());
        return nullptr;
    }
    s->dictionary_ = std::move(rest);
    s->dictionaryData_ = std::move(*data);
    // Registered last, after make_shared, because registering needs shared_from_this().
    s->setLocalEndpoint(std::move(endpoint));
    return s;
}

PVPeerStateSender::~PVPeerStateSender() {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
}

void PVPeerStateSender::setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint) {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
    endpoint_ = std::move(endpoint);
    if (endpoint_)
        endpoint_->addReceiveDelegate(std::static_pointer_cast<PVPeerStateSender>(shared_from_this()));
}

// Part 0 is the dictionary bytes and part k the data of the k-th name; any index past the last,
// such as 0xFFFF from a receiver's cancel, gives null, which nextMessage() reads as nothing left.
const std::vector<uint8_t>* PVPeerStateSender::part(uint32_t a) const {
    if (a == 0) return &dictionaryData_;
    if (a > names_.size()) return nullptr;
    return &resources_.at(names_[a - 1]);
}

std::optional<std::vector<uint8_t>> PVPeerStateSender::nextMessage() {
    uint32_t a, b;
    const std::vector<uint8_t>* x = nullptr;
    // Reads the position; with nothing left to send, marks the final wait in the same step,
    // so that a re-request arriving from now on signals it.
    auto take = [&](bool markWait) {
        std::lock_guard lock(lock_);
        a = nextResource_;
        b = nextSegment_;
        currentResource_ = a;
        currentSegment_ = b;
        x = part(a);
        inEndWait_ = markWait && !x;
    };
    take(true);
    // With nothing left, waits on wait_ for kEndWait, which endpoint() can cut short; if a
    // re-request moved the position meanwhile, the second take finds a part to resend, and
    // otherwise the stream ends.
    if (!x) {
        wait_.wait(kEndWait);
        take(false);
        if (!x) return std::nullopt;
        PVLog(1, "Resending resource %d from segment %d", int(a), int(b));
    }
    const uint64_t nameBlock = a == 0 ? 0 : names_[a - 1].size() + 5;
    const int64_t p = std::min<int64_t>(packetSize(), int64_t(kSendBufferLength));
    const int64_t c = p - int64_t(kPVStateSegmentOverhead);
    // c is the data room after the overhead, with the packet capped at the send buffer; the first
    // segment of a part must hold the whole name block.
    if (c <= int64_t(nameBlock)) return std::nullopt;  // no room: nothing can be sent
    const uint64_t stream = nameBlock + x->size();
    // Example: c 1,000, the name "abc" (block 8) and 2,500 bytes give a stream of 2,508 and n 3.
    // Segment 0 carries the block plus bytes 0 to 991, segment 1 bytes 992 to 1,991, and segment 2
    // the last 508.
    const uint32_t n = uint32_t(std::ceil(double(stream) / double(c)));
    {
        std::lock_guard lock(lock_);
        currentSegmentCount_ = n;
    }
    // A re-request past the last segment resends the last one; n is 0 only for an empty part,
    // where i stays b and no data is sent.
    const uint32_t i = n == 0 ? b : std::min(n - 1, b);
    const uint64_t offset = uint64_t(c) * i;
    const uint64_t left = stream > offset ? stream - offset : 0;
    const uint64_t m = std::min<uint64_t>(uint64_t(p), left + kPVStateSegmentOverhead);
    const uint64_t d = m - kPVStateSegmentOverhead;
    std::vector<uint8_t> data;
    data.reserve(d);
    if (a > 0 && i == 0) {
        const auto block = PVWriteStateNameBlock(names_[a - 1]);
        data.insert(data.end(), block.begin(), block.end());
        data.insert(data.end(), x->begin(), x->begin() + long(d - nameBlock));
    } else {
        const uint64_t from = offset > nameBlock ? offset - nameBlock : 0;
        data.insert(data.end(), x->begin() + long(from), x->begin() + long(from + d));
    }
    return PVWriteStateSegment(a > 0, uint16_t(names_.size() + 1), uint16_t(a), n, i, data);
}

// Advances only if no re-request moved the position since nextMessage() read it, so a requested
// segment is never skipped; reaching the part's segment count moves to segment 0 of the next part.
void PVPeerStateSender::didSendMessage() {
    std::lock_guard lock(lock_);
    if (nextResource_ != currentResource_ || nextSegment_ != currentSegment_) return;
    if (++nextSegment_ >= currentSegmentCount_) {
        ++nextResource_;
        nextSegment_ = 0;
    }
}

void PVPeerStateSender::endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                                 const std::shared_ptr<DBPeer>& from) {
    if (from.get() != peer().get() || length < 3 || bytes[1] > length) return;
    const uint8_t type = bytes[2];
    // The receiver's StateWait, sent after the last segment, ends the final wait early.
    if (type == PVMessageTypeStateWait) {
        std::lock_guard lock(lock_);
        wait_.signal();
        return;
    }
    if (type != PVMessageTypeStateRerequest) return;
    auto request = PVReadStateRerequest(PVBytes(bytes, size_t(length)));
    if (!request) {
        request.logFailure(from->description());
        return;
    }
    PVLog(1, "Got rerequest for segment %d of resource %d", int(request->segmentIndex),
          int(request->resourceIndex));
    // The loop picks up the new position at its next nextMessage().
    std::lock_guard lock(lock_);
    nextResource_ = request->resourceIndex;
    nextSegment_ = request->segmentIndex;
    // A re-request during the wait after the last segment is answered at once: the
    // receiver gives up after three silences of 0.2 s, sooner than the wait would end.
    if (inEndWait_) wait_.signal();
}
