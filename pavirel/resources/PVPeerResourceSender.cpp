/*
 * Builds resource-segment messages for one peer and feeds them to PVPeerResourceSenderBase's
 * sending loop. nextMessage records the index it builds, and didSendMessage advances past that
 * index. A resource request from the peer is checked on the delivering thread and applied on the
 * main queue, and it moves the position to the segment asked for.
 */
#include "pavirel/resources/PVPeerResourceSender.h"

#include <cmath>

#include "pavirel/databus/DBPeer.h"
#include "pavirel/types/PVMessages.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

std::optional<std::vector<uint8_t>> PVResourceSegmentMessage(uint32_t resourceID,
                                                             const std::vector<uint8_t>& resource,
                                                             int32_t packetSize, uint32_t index) {
    // The packet size is capped at the send buffer, and each segment carries the packet size minus
    // kPVResourceSegmentOverhead data bytes. Example: a 1000-byte resource at 100 data bytes per
    // segment has a count of 10; index 9 holds bytes 900 to 999, and index 10 gives nullopt.
    packetSize = std::min<int32_t>(packetSize, int32_t(kSendBufferLength));
    if (packetSize <= int32_t(kPVResourceSegmentOverhead)) return std::nullopt;
    const uint64_t perSegment = uint64_t(packetSize) - kPVResourceSegmentOverhead;
    const uint64_t offset = perSegment * index;
    const uint64_t length = resource.size();
    if (offset >= length) return std::nullopt;
    const uint32_t count = uint32_t(std::ceil(double(length) / double(perSegment)));
    const uint64_t data = std::min<uint64_t>(perSegment, length - offset);
    return PVWriteResourceSegment(resourceID, count, index, PVBytes(resource.data() + offset, size_t(data)));
}

PVPeerResourceSender::PVPeerResourceSender(std::shared_ptr<DBPeer> peer, uint32_t resourceID,
                                           std::shared_ptr<const std::vector<uint8_t>> resource)
    : PVPeerResourceSenderBase(std::move(peer)), resourceID_(resourceID), resource_(std::move(resource)) {}

std::shared_ptr<PVPeerResourceSender> PVPeerResourceSender::make(
    std::shared_ptr<DBPeer> peer, uint32_t resourceID, std::shared_ptr<const std::vector<uint8_t>> resource,
    std::shared_ptr<DBLocalEndpoint> endpoint) {
    auto s = std::make_shared<PVPeerResourceSender>(std::move(peer), resourceID, std::move(resource));
    s->setLocalEndpoint(std::move(endpoint));
    return s;
}

PVPeerResourceSender::~PVPeerResourceSender() {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
}

void PVPeerResourceSender::setLocalEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint) {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
    endpoint_ = std::move(endpoint);
    // Registering needs shared_from_this, so make calls this after construction instead of the
    // constructor doing it. The old endpoint is left first, so only one endpoint delivers
    // requests.
    if (endpoint_)
        endpoint_->addReceiveDelegate(std::static_pointer_cast<PVPeerResourceSender>(shared_from_this()));
}

std::string PVPeerResourceSender::description() const {
    return fnd::format("<%s #%u %s %p>", className().c_str(), resourceID_, peer()->description().c_str(),
                       static_cast<const void*>(this));
}

std::optional<std::vector<uint8_t>> PVPeerResourceSender::nextMessage() {
    const uint32_t i = uint32_t(nextSegment_.load());
    currentSegment_.store(i);
    return PVResourceSegmentMessage(resourceID_, *resource_, peer()->maxPacketSize(), i);
}

void PVPeerResourceSender::didSendMessage() {
    // Advances only if no request has moved the position since nextMessage read it; otherwise the
    // requested segment stays next.
    int64_t expected = currentSegment_.load();
    nextSegment_.compare_exchange_strong(expected, expected + 1);
}

double PVPeerResourceSender::waitBeforeSending(size_t bytes) {
    return peer()->answerBudget().pace(bytes);
}

void PVPeerResourceSender::endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                                    const std::shared_ptr<DBPeer>& from) {
    // Only requests from this sender's peer for this resource move the position; malformed
    // requests are logged and ignored.
    if (from.get() != peer().get()) return;
    const PVBytes message(bytes, size_t(length));
    if (PVMessageGetType(bytes, length) != PVMessageTypeResourceRequest) return;
    auto request = PVReadResourceRequest(message);
    if (!request) {
        request.logFailure(from->description());
        return;
    }
    if (request->resourceID != resourceID_) return;
    std::weak_ptr<PVPeerResourceSender> weak =
        std::static_pointer_cast<PVPeerResourceSender>(shared_from_this());
    // A weak pointer lets a sender that was freed meanwhile drop the request.
    dispatch::Queue::main().async([weak, segment = request->firstSegment] {
        if (auto self = weak.lock()) self->setNextSegment(segment);
    });
}
