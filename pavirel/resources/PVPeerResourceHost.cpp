/*
 * Serves this app's resources to peers on the bus. Images passed to addImageResource are
 * re-encoded to PNG and cached under an ID derived from their bytes, while ID 1 is answered with
 * the app icon, read from the bundle on each request. Requests arrive through the endpoint's
 * delegate callback and are parsed on the delivering thread. On the main queue, sendResource then
 * answers not-found, moves a running sender, queues the request or starts a PVPeerResourceSender.
 * senders_ and waiting_ are shared by these main-queue paths, and each sender's completion calls
 * senderDidEnd, which frees its slot and starts waiting requests in queue order.
 */
#include "pavirel/resources/PVPeerResourceHost.h"

#include <algorithm>
#include <filesystem>

#include "pavirel/types/PVMessages.h"
#include "pavirel/util/PVAssert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/security/Digest.h"
#include "platform/ui/Image.h"

namespace {

// A list that is empty or a single empty name counts as no names.
bool noNames(const std::vector<std::string>& names) {
    return names.empty() || (names.size() == 1 && names[0].empty());
}

// Keeps only the string entries of an array value, or the single string value; any other value
// gives an empty list, so findAppIcon goes on to its next key.
std::vector<std::string> namesAt(const fnd::Value& v) {
    std::vector<std::string> out;
    if (v.isArray()) {
        for (const auto& e : v.array())
            if (e.isString()) out.push_back(e.string());
    } else if (v.isString()) {
        out.push_back(v.string());
    }
    return out;
}

// Walks the main bundle's info dictionary along path, stepping into nested dictionaries; a missing
// key or a non-dictionary on the way gives an empty Value. path must hold at least one key, since
// path[0] is read unchecked.
fnd::Value infoValue(const std::vector<std::string>& path) {
    const fnd::Dictionary& info = fnd::Bundle::main().infoDictionary();
    const fnd::Value* v = info.find(path[0]);
    for (size_t i = 1; v && i < path.size(); ++i)
        v = v->isDictionary() ? v->dictionary().find(path[i]) : nullptr;
    return v ? *v : fnd::Value();
}

}  // namespace

std::shared_ptr<PVPeerResourceHost> PVPeerResourceHost::make(std::shared_ptr<DBLocalEndpoint> endpoint) {
    auto host = std::make_shared<PVPeerResourceHost>();
    host->setEndpoint(std::move(endpoint));
    // The icon is also registered as an ordinary image, so it can be fetched under its
    // content-based ID as well as under ID 1; without an icon iconID_ stays 0.
    if (auto icon = findAppIcon()) host->iconID_ = host->addImageResource(icon);
    return host;
}

// Cancelling each sender stops transfers still in flight; their completions hold only a weak
// pointer, which no longer locks once the host is being destroyed, so senderDidEnd is not reached
// from here.
PVPeerResourceHost::~PVPeerResourceHost() {
    cache_.clear();
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
    auto senders = std::move(senders_);
    for (auto& [key, sender] : senders) sender->cancel();
}

// Moves the delegate registration from the old endpoint to the new one. shared_from_this needs the
// host to be owned by a shared_ptr already, which make() ensures by calling this after
// make_shared.
void PVPeerResourceHost::setEndpoint(std::shared_ptr<DBLocalEndpoint> endpoint) {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
    endpoint_ = std::move(endpoint);
    if (endpoint_)
        endpoint_->addReceiveDelegate(std::static_pointer_cast<PVPeerResourceHost>(shared_from_this()));
}

// Reads the first four SHA-1 bytes as a little-endian number and lifts values below 1000 by 1000,
// keeping content IDs clear of kAppIconResourceID. Example: a digest starting 05 00 00 00 gives 5,
// returned as 1005.
uint32_t PVPeerResourceHost::contentBasedIDFromData(const std::vector<uint8_t>& bytes) {
    const auto d = security::sha1(bytes);
    uint32_t id = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
    return id < 1000 ? id + 1000 : id;
}

uint32_t PVPeerResourceHost::addImageResource(const PVPortImage& image) {
    if (!image) return 0;
    // Registrations are keyed by the image object's address; the weak pointer tells a repeat call
    // with the same live object apart from a new object that reuses a freed address.
    if (auto it = registered_.find(image.get()); it != registered_.end()) {
        if (it->second.image.lock() == image) return it->second.id;
        registered_.erase(it);  // an earlier image at the same address is gone
    }
    // Bytes that decode as an image are re-encoded to PNG, so the ID follows the pixels rather
    // than the source encoding; bytes that do not decode are cached as given.
    Resource png = image;
    if (auto decoded = ui::Image::fromData(image->data(), image->size()); decoded.ok()) {
        if (auto encoded = (*decoded)->pngData(); encoded.ok())
            png = std::make_shared<const std::vector<uint8_t>>(std::move(*encoded));
    }
    const uint32_t id = contentBasedIDFromData(*png);
    // Images with equal bytes share one cache entry under one ID.
    cache_[id] = png;
    registered_[image.get()] = {image, id};
    return id;
}

// Only the object that made the entry removes it: a null image, an unknown address or a different
// object now at that address leaves cache and registry untouched.
void PVPeerResourceHost::removeImageResource(const PVPortImage& image) {
    auto it = image ? registered_.find(image.get()) : registered_.end();
    if (it == registered_.end() || it->second.image.lock() != image) return;
    cache_.erase(it->second.id);
    registered_.erase(it);
}

// ID 1 is never served from the cache but read from the bundle on each call; an unknown ID gives
// null, which sendResource answers with not-found.
PVPeerResourceHost::Resource PVPeerResourceHost::resourceWithID(uint32_t id) const {
    if (id == kAppIconResourceID) return findAppIcon();
    auto it = cache_.find(id);
    return it == cache_.end() ? nullptr : it->second;
}

PVPeerResourceHost::Resource PVPeerResourceHost::findAppIcon() {
    const fnd::Bundle& bundle = fnd::Bundle::main();
    std::vector<std::string> names;
    std::error_code ec;
    // The first candidates are the AppIcon*.png files at the top of the resource folder; a folder
    // that cannot be read sets ec and leaves the list empty.
    for (const auto& entry : std::filesystem::directory_iterator(bundle.resourcePath(), ec)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() == ".png" && name.rfind("AppIcon", 0) == 0) names.push_back(name);
    }
    // Sorting fixes the candidate order; below, the largest file wins, and among files of equal
    // size the first in this order.
    std::sort(names.begin(), names.end());
    const std::vector<std::vector<std::string>> keys = {
        {"CFBundleIcons", "CFBundlePrimaryIcon", "CFBundleIconFiles"},
        {"CFBundleIcons~ipad", "CFBundlePrimaryIcon", "CFBundleIconFiles"},
        {"CFBundleIconFiles"},
        {"CFBundleIconFile"},
        {"CFBundleIcon"}};
    // The info dictionary keys are tried in order only while no name has been found, so the first
    // key that yields names decides.
    for (const auto& key : keys)
        if (noNames(names)) names = namesAt(infoValue(key));
    if (noNames(names)) names = {bundle.pathForResource("Icon@2x", "png") ? "Icon@2x.png" : "Icon.png"};

    std::optional<std::string> best;
    uintmax_t bestSize = 0;
    for (const auto& name : names) {
        // Names starting with Default are skipped; a name without an extension is looked up as
        // png.
        if (name.empty() || name.rfind("Default", 0) == 0) continue;
        const std::filesystem::path p(name);
        const std::string stem = p.stem().string();
        const std::string ext = p.has_extension() ? p.extension().string().substr(1) : "png";
        // A name may carry the folder the icon sits in within the bundle ("images/AppIcon").
        const std::string folder = p.parent_path().string();
        auto path = bundle.pathForResource(stem, ext, folder);
        // A name given without its @2x suffix also matches the @2x file.
        if (!path) path = bundle.pathForResource(stem + "@2x", ext, folder);
        if (!path) continue;
        // A size error or an empty file never becomes best, because size must exceed bestSize,
        // which starts at 0.
        const uintmax_t size = std::filesystem::file_size(*path, ec);
        if (!ec && size > bestSize) {
            bestSize = size;
            best = path;
        }
    }
    if (best) {
        // A failed read falls through to the log line and null.
        if (auto bytes = fnd::FileManager::defaultManager().contentsOfFile(*best, 16u << 20); bytes.ok())
            return std::make_shared<const std::vector<uint8_t>>(std::move(*bytes));
    }
    // The error is logged at most once per process, however often the icon is looked up.
    static std::once_flag once;
    std::call_once(once, [] {
        fnd::log(fnd::LogLevel::Error,
                 "Your app icon could not be found by Pavirel. Please make sure your app has an icon and "
                 "that it's "
                 "correctly registered in Info.plist (CFBundleIcons, etc.).");
    });
    return nullptr;
}

void PVPeerResourceHost::endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                                  const std::shared_ptr<DBPeer>& peer) {
    // Anything that is not a resource request, or comes without a peer, is ignored.
    if (!peer || PVMessageGetType(bytes, length) != PVMessageTypeResourceRequest) return;
    auto request = PVReadResourceRequest(PVBytes(bytes, size_t(length)));
    if (!request) {
        request.logFailure(peer->description(), &rejections_);
        return;
    }
    // Only the parsed ID and first segment cross to the main queue; the weak pointer makes a
    // request queued before the host is destroyed do nothing.
    std::weak_ptr<PVPeerResourceHost> weak = std::static_pointer_cast<PVPeerResourceHost>(shared_from_this());
    dispatch::Queue::main().async([weak, peer, id = request->resourceID, first = request->firstSegment] {
        auto self = weak.lock();
        if (!self) return;
        // A running sender has seen the same request and moves itself.
        if (self->senders_.count({peer.get(), id})) return;
        self->sendResource(id, peer, first);
    });
}

void PVPeerResourceHost::sendResource(uint32_t id, const std::shared_ptr<DBPeer>& peer,
                                      uint32_t firstSegment) {
    PVAssertCondition(peer != nullptr, "Must have non-nil peer", "PVPeerResourceHost", 1);
    Resource bytes = resourceWithID(id);
    if (!bytes) {
        const auto notFound = PVWriteResourceNotFound(id);
        // The not-found answer goes out only if the peer's answer budget admits its byte size; the
        // rejection is reported either way.
        if (peer->answerBudget().admit(notFound.size()))
            DBPeerSendMessage(*peer, notFound.data(), notFound.size());
        rejections_.report(peer->description(), "Resource not found",
                           fnd::format("Resource <%u> not found (requested by %s)", unsigned(id),
                                       peer->description().c_str()));
        return;
    }
    // A repeat request for a transfer in progress restarts it at firstSegment instead of starting
    // a second sender.
    if (auto it = senders_.find({peer.get(), id}); it != senders_.end()) {
        it->second->setNextSegment(firstSegment);
        return;
    }
    // With every sender slot taken, a request already waiting only takes the new start segment; a
    // new one is queued only while fewer than kMaxWaitingRequests wait and the budget admits an
    // answer, and is otherwise dropped without reply.
    if (senders_.size() >= kMaxRunningSenders) {
        auto w = std::find_if(waiting_.begin(), waiting_.end(),
                              [&](const Waiting& x) { return x.peer == peer && x.id == id; });
        if (w != waiting_.end()) {
            w->firstSegment = firstSegment;
        } else if (waiting_.size() < kMaxWaitingRequests && peer->answerBudget().admit(0)) {
            // The hub's graph put a peer in a connection: it does not wait behind strangers.
            auto at = waiting_.end();
            // A peer in a connection goes in before the first waiting peer that is not, keeping
            // arrival order within each group. Example: [A(conn), B, C] plus D(conn) gives [A, D,
            // B, C].
            if (peer->answerBudget().inConnection())
                at = std::find_if(waiting_.begin(), waiting_.end(),
                                  [](const Waiting& x) { return !x.peer->answerBudget().inConnection(); });
            waiting_.insert(at, {peer, id, firstSegment});
        }
        return;
    }
    // A small request can ask for a large answer: the request counts as one answer here,
    // and the sender spends the peer's byte budget segment by segment.
    if (!peer->answerBudget().admit(0)) {
        rejections_.report(peer->description(), "Resource request over budget",
                           fnd::format("Resource <%u> not sent: %s asks for more than its answer budget",
                                       unsigned(id), peer->description().c_str()));
        return;
    }
    startSender(id, peer, firstSegment, std::move(bytes));
}

void PVPeerResourceHost::startSender(uint32_t id, const std::shared_ptr<DBPeer>& peer, uint32_t firstSegment,
                                     Resource bytes) {
    // The next segment is set before start, so the transfer begins where the peer asked.
    auto sender = PVPeerResourceSender::make(peer, id, std::move(bytes), endpoint_);
    sender->setNextSegment(firstSegment);
    const Key key{peer.get(), id};
    // The sender is entered in senders_ before start, so a completion that runs during start still
    // finds and erases its key.
    senders_[key] = sender;
    std::weak_ptr<PVPeerResourceHost> weak = std::static_pointer_cast<PVPeerResourceHost>(shared_from_this());
    sender->setCompletionBlock([weak, key](const std::optional<fnd::Error>&) {
        if (auto self = weak.lock()) self->senderDidEnd(key);
    });
    sender->start();
}

// Frees the ended sender's slot, then fills free slots from the front of waiting_. A waiting
// request whose transfer already runs only moves it; one whose resource has since gone is dropped
// without a not-found answer, because resourceWithID gives null.
void PVPeerResourceHost::senderDidEnd(const Key& key) {
    senders_.erase(key);
    while (!waiting_.empty() && senders_.size() < kMaxRunningSenders) {
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        // Its answer was counted when it was queued.
        if (auto it = senders_.find({next.peer.get(), next.id}); it != senders_.end()) {
            it->second->setNextSegment(next.firstSegment);
            continue;
        }
        if (Resource bytes = resourceWithID(next.id))
            startSender(next.id, next.peer, next.firstSegment, std::move(bytes));
    }
}
