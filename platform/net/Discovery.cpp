#include "platform/net/Discovery.h"

#include <algorithm>
#include <mutex>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/net/Service.h"
#include "platform/net/ServiceBrowser.h"
#include "platform/security/SecureRandom.h"

namespace net {
namespace {

constexpr int kProbeCount = 3;
constexpr double kSecondAnnouncement = 1.0;
constexpr double kReannounceFraction = 0.4;
constexpr double kQueryDelays[] = {1.0, 3.0};
// A published record is answered (to a probe, a query or a rival's announce) at most once
// per this many seconds: one packet can never draw more than one answer, and a flood of
// them no more than a few a second.
constexpr double kAnswerInterval = 0.25;
// A rival that probed a name we held (and so heard our answer) and announces it anyway is
// kept from the tie-break for this long after its probe; how many rivals are remembered
// per name; and how often a rival's announce draws a probe of ours, the challenge that a
// live holder answers and that a packet sent on its own cannot.
constexpr double kProbeMemory = 10.0;
constexpr size_t kMaximumRivals = 8;
constexpr double kChallengeInterval = 1.0;
// A holder that follows the protocol announces a name a few times within one answer
// interval at most (its answer, its periodic announce, a TXT update). A rival that sends
// more floods: whatever it sends after our challenge answers nothing, and it is kept from
// the tie-break for kProbeMemory.
constexpr int kMaximumAnnounceBurst = 4;

std::mutex gFactoryMutex;
Discovery::TransportFactory gFactory;
std::mutex gLoopsMutex;
std::map<const dispatch::RunLoop*, std::weak_ptr<Discovery>>& gLoops() {
    static auto* loops = new std::map<const dispatch::RunLoop*, std::weak_ptr<Discovery>>;
    return *loops;
}

fnd::Dictionary errorDictionary(int code) {
    fnd::Dictionary d;
    d.set(kServiceErrorCodeKey, int64_t(code));
    d.set(kServiceErrorDomainKey, int64_t(10));
    return d;
}

}  // namespace

// Another instance heard on a name we hold.
struct Discovery::Rival {
    double announced = -1e300;      // dispatch clock: its last announce of the name
    double newcomerProbe = -1e300;  // its last probe sent before it had announced the name
    double burstStart = -1e300;     // the answer interval its announces are counted in
    int burst = 0;                  // its announces in that interval
    double flooded = -1e300;        // when it last sent more than kMaximumAnnounceBurst of them
    double answered = -1e300;       // its last announce heard in answer to our challenge
};

struct Discovery::Published {
    const Service* owner = nullptr;
    std::weak_ptr<Service> service;
    std::string type, domain, name;
    uint16_t port = 0;
    std::vector<uint8_t> txt;
    bool live = false;
    int probes = 0;
    double lastAnswer = -1e300;     // dispatch clock
    double lastChallenge = -1e300;  // dispatch clock
    bool answerPending = false;      // an answer waits for the end of the interval
    // The last challenge: the packet count when our own probe came back to us (0 while it
    // has not); only what is heard after that can be an answer to it.
    uint64_t challengeEcho = 0;
    std::map<uint64_t, Rival> rivals;  // by instance, at most kMaximumRivals
};

struct Discovery::Record {
    std::string type, domain, name;
    uint64_t instance = 0;
    uint16_t port = 0;
    std::vector<SocketAddress> addresses;
    std::vector<uint8_t> txt;
    bool own = false;
    SocketAddress source;  // the sender of the announce (port 0); invalid for our own
    uint64_t heard = 0;  // the packet count (Discovery::received_) at this instance's last announce
    // Other instances heard probing this record's name, and when each began (at most
    // kMaximumRivals): a process that publishes the name anew probes first.
    struct RivalProbe {
        double at = 0;       // dispatch clock
        uint64_t order = 0;  // packet count
    };
    std::map<uint64_t, RivalProbe> rivalProbes;
};

struct Discovery::Resolution {
    std::weak_ptr<Service> service;
    const Service* owner = nullptr;
    std::string key;
};

std::shared_ptr<Discovery> Discovery::make(dispatch::RunLoop& loop, Options options) {
    auto d = std::shared_ptr<Discovery>(new Discovery(loop, std::move(options)));
    d->startTransport();
    return d;
}

std::shared_ptr<Discovery> Discovery::forCurrentLoop() {
    auto& loop = dispatch::RunLoop::current();
    std::lock_guard lock(gLoopsMutex);
    if (auto d = gLoops()[&loop].lock()) return d;
    auto d = make(loop, Options{});
    gLoops()[&loop] = d;
    return d;
}

void Discovery::setTransportFactory(TransportFactory factory) {
    std::lock_guard lock(gFactoryMutex);
    gFactory = std::move(factory);
}

Discovery::Discovery(dispatch::RunLoop& loop, Options options) : loop_(&loop), options_(std::move(options)) {
    while (instance_ == 0) {
        uint8_t b[8];
        if (!security::randomBytes(b)) break;
        for (uint8_t x : b) instance_ = instance_ << 8 | x;
    }
    if (!options_.transport) {
        std::lock_guard lock(gFactoryMutex);
        options_.transport =
            gFactory ? gFactory(options_.config) : std::make_shared<MulticastTransport>(options_.config);
    }
}

Discovery::~Discovery() {
    loop_->cancelPrevious(this);
    for (auto& r : resolutions_) loop_->cancelPrevious(r.get());
    if (options_.transport) options_.transport->stop();
}

bool Discovery::transportUp() {
    if (!started_) startTransport();
    return started_;
}

void Discovery::startTransport() {
    std::weak_ptr<Discovery> self = weak();
    started_ = options_.transport && options_.transport->start(*loop_, [self](std::span<const uint8_t> bytes,
                                                                              const SocketAddress& from) {
        if (auto d = self.lock()) d->receive(bytes, from);
    });
}

// --- sending ---------------------------------------------------------------------------

void Discovery::send(DiscoveryKind kind, const std::string& type, const std::string& domain,
                     const std::string& name, uint16_t port, uint32_t ttl, const std::vector<uint8_t>& txt) {
    if (!started_) return;
    DiscoveryPacket p;
    p.kind = kind;
    p.instance = instance_;
    p.ttl = ttl;
    p.type = type;
    p.domain = domain;
    p.name = name;
    p.port = port;
    if (kind == DiscoveryKind::Announce || kind == DiscoveryKind::Probe) p.addresses = ownAddresses(port);
    p.txt = txt;
    options_.transport->send(p.encode());
}

void Discovery::sendAnnounce(const Published& p) {
    send(DiscoveryKind::Announce, p.type, p.domain, p.name, p.port, uint32_t(options_.config.ttl + 0.5),
         p.txt);
}

std::vector<SocketAddress> Discovery::ownAddresses(uint16_t port) const {
    auto table = options_.interfaces ? options_.interfaces : InterfaceTable::current();
    auto out = table->addressesOf(options_.config.interfaceName);
    for (auto& a : out) a.setPort(port);
    return out;
}

// --- publishing ------------------------------------------------------------------------

void Discovery::publish(const std::shared_ptr<Service>& service) {
    const std::string k = key(service->type(), service->name());
    std::weak_ptr<Service> weakService = service;
    auto fail = [this, weakService](int code) {
        loop_->post([weakService, code] {
            if (auto s = weakService.lock())
                if (auto d = s->delegate()) d->serviceDidNotPublish(*s, errorDictionary(code));
        });
    };
    if (!transportUp()) return fail(kServiceInvalidError);
    if (auto it = published_.find(k); it != published_.end()) {
        if (it->second->owner == service.get()) return fail(kServiceActivityInProgressError);
        return fail(kServiceCollisionError);  // another service of this process holds the name
    }
    auto p = std::make_shared<Published>();
    p->owner = service.get();
    p->service = service;
    p->type = service->type();
    p->domain = service->domain();
    p->name = service->name();
    p->port = uint16_t(std::max(0, service->port()));
    p->txt = service->txtRecordData();
    p->probes = 1;
    published_[k] = p;
    if (auto d = service->delegate()) d->serviceWillPublish(*service);
    send(DiscoveryKind::Probe, p->type, p->domain, p->name, p->port);
    auto self = weak();
    loop_->performAfter(this, "probe", fnd::Value(k), options_.config.probeInterval, [self, k] {
        if (auto d = self.lock()) d->probeStep(k);
    });
}

void Discovery::probeStep(const std::string& k) {
    auto it = published_.find(k);
    if (it == published_.end() || it->second->live) return;
    auto p = it->second;
    auto self = weak();
    if (p->probes < kProbeCount) {
        ++p->probes;
        send(DiscoveryKind::Probe, p->type, p->domain, p->name, p->port);
        loop_->performAfter(this, "probe", fnd::Value(k), options_.config.probeInterval, [self, k] {
            if (auto d = self.lock()) d->probeStep(k);
        });
        return;
    }
    p->live = true;
    sendAnnounce(*p);
    Record r{p->type, p->domain, p->name, instance_, p->port, ownAddresses(p->port), p->txt, true, {}, 0, {}};
    loop_->performAfter(this, "reannounce", fnd::Value(k), kSecondAnnouncement, [self, k] {
        if (auto d = self.lock()) d->reannounce(k);
    });
    if (auto s = p->service.lock())
        if (auto d = s->delegate()) d->serviceDidPublish(*s);
    if (published_.count(k) && published_[k] == p) putRecord(k, std::move(r));
}

Discovery::Rival* Discovery::rival(Published& p, uint64_t instance) {
    const double now = dispatch::Clock::now();
    const double memory = std::max(kProbeMemory, options_.config.ttl);
    std::erase_if(p.rivals, [&](const auto& e) {
        return now - e.second.announced > memory && now - e.second.newcomerProbe > memory;
    });
    if (p.rivals.size() >= kMaximumRivals && !p.rivals.count(instance)) return nullptr;
    return &p.rivals[instance];
}

void Discovery::challenge(Published& p) {
    const double now = dispatch::Clock::now();
    p.lastChallenge = now;
    p.challengeEcho = 0;
    loop_->cancelPrevious(this, "answer", fnd::Value(key(p.type, p.name)));
    p.answerPending = false;
    p.lastAnswer = now;
    sendAnnounce(p);
    send(DiscoveryKind::Probe, p.type, p.domain, p.name, p.port);
}

void Discovery::answer(Published& p) {
    const double now = dispatch::Clock::now();
    if (now - p.lastAnswer < kAnswerInterval) {
        // Held back, not dropped: a probe of our name is always answered within the
        // interval, so no prober can take the name by waiting out our silence.
        if (p.answerPending) return;
        p.answerPending = true;
        const std::string k = key(p.type, p.name);
        auto self = weak();
        loop_->performAfter(this, "answer", fnd::Value(k), p.lastAnswer + kAnswerInterval - now, [self, k] {
            auto d = self.lock();
            if (!d) return;
            auto it = d->published_.find(k);
            if (it == d->published_.end() || !it->second->live) return;
            it->second->answerPending = false;
            d->answer(*it->second);
        });
        return;
    }
    p.lastAnswer = now;
    sendAnnounce(p);
}

void Discovery::reannounce(const std::string& k) {
    auto it = published_.find(k);
    if (it == published_.end() || !it->second->live) return;
    sendAnnounce(*it->second);
    auto self = weak();
    loop_->performAfter(this, "reannounce", fnd::Value(k), kReannounceFraction * options_.config.ttl,
                        [self, k] {
                            if (auto d = self.lock()) d->reannounce(k);
                        });
}

void Discovery::collide(const std::string& k) {
    auto it = published_.find(k);
    if (it == published_.end()) return;
    auto p = it->second;
    published_.erase(it);
    loop_->cancelPrevious(this, "probe", fnd::Value(k));
    if (p->live) {
        // Given up after it was ours: others that took our record drop it.
        loop_->cancelPrevious(this, "reannounce", fnd::Value(k));
        loop_->cancelPrevious(this, "answer", fnd::Value(k));
        loop_->cancelPrevious(this, "decide", fnd::Value(k));
        send(DiscoveryKind::Goodbye, p->type, p->domain, p->name, p->port);
        removeRecord(k);
    }
    if (auto s = p->service.lock())
        if (auto d = s->delegate()) d->serviceDidNotPublish(*s, errorDictionary(kServiceCollisionError));
}

void Discovery::forget(const Service* owner, const std::string& type, const std::string& name) {
    withdraw(owner, key(type, name), true);
    std::vector<std::shared_ptr<Resolution>> gone;
    for (auto& r : resolutions_)
        if (r->owner == owner) gone.push_back(r);
    for (auto& r : gone) {
        loop_->cancelPrevious(r.get());
        std::erase(resolutions_, r);
    }
}

void Discovery::unpublish(Service& service, bool sendGoodbye) {
    withdraw(&service, key(service.type(), service.name()), sendGoodbye);
}

void Discovery::withdraw(const Service* owner, const std::string& k, bool sendGoodbye) {
    auto it = published_.find(k);
    if (it == published_.end() || it->second->owner != owner) return;
    auto p = it->second;
    published_.erase(it);
    loop_->cancelPrevious(this, "probe", fnd::Value(k));
    loop_->cancelPrevious(this, "reannounce", fnd::Value(k));
    loop_->cancelPrevious(this, "answer", fnd::Value(k));
    loop_->cancelPrevious(this, "decide", fnd::Value(k));
    if (p->live) {
        if (sendGoodbye) send(DiscoveryKind::Goodbye, p->type, p->domain, p->name, p->port);
        removeRecord(k);
    }
}

bool Discovery::isPublished(const Service& service) const {
    auto it = published_.find(key(service.type(), service.name()));
    return it != published_.end() && it->second->owner == &service && it->second->live;
}

void Discovery::updateTXT(Service& service) {
    const std::string k = key(service.type(), service.name());
    auto it = published_.find(k);
    if (it == published_.end() || it->second->owner != &service) return;
    auto p = it->second;
    p->txt = service.txtRecordData();
    if (!p->live) return;  // the announcement at the end of probing carries it
    sendAnnounce(*p);
    Record r{p->type, p->domain, p->name, instance_, p->port, ownAddresses(p->port), p->txt, true, {}, 0, {}};
    putRecord(k, std::move(r));
}

// --- receiving -------------------------------------------------------------------------

void Discovery::receive(std::span<const uint8_t> bytes, const SocketAddress& from) {
    auto packet = DiscoveryPacket::decode(bytes);
    if (!packet) return;
    ++received_;
    const auto& p = *packet;
    const std::string k = key(p.type, p.name);
    auto pub = published_.count(k) ? published_[k] : nullptr;
    if (p.instance == instance_) {
        // Our own packet looped back. A challenge of ours back here has reached the others
        // too: what they send from now on can answer it.
        if (p.kind == DiscoveryKind::Probe && pub && pub->live && pub->challengeEcho == 0 &&
            dispatch::Clock::now() - pub->lastChallenge <= challengeWindow())
            pub->challengeEcho = received_;
        return;
    }
    switch (p.kind) {
        case DiscoveryKind::Probe:
            if (pub && !pub->live && p.instance > instance_)
                collide(k);
            else if (pub && pub->live) {
                // A probe from a rival that has not announced the name is a newcomer's: our
                // answer tells it the name is taken. A live rival's probe is its challenge.
                const double now = dispatch::Clock::now();
                if (auto* r = rival(*pub, p.instance); r && now - r->announced > options_.config.ttl)
                    r->newcomerProbe = now;
                answer(*pub);
            } else if (auto it = records_.find(k);
                       it != records_.end() && !it->second->own && it->second->instance != p.instance) {
                auto& probes = it->second->rivalProbes;
                const double now = dispatch::Clock::now();
                std::erase_if(probes, [&](const auto& e) { return now - e.second.at > kProbeMemory; });
                if (probes.size() < kMaximumRivals) probes.emplace(p.instance, Record::RivalProbe{now, received_});
            }
            break;
        case DiscoveryKind::Query: {
            std::vector<std::shared_ptr<Published>> answers;
            for (auto& [_, q] : published_)
                if (q->live && q->type == p.type && (p.name.empty() || q->name == p.name))
                    answers.push_back(q);
            for (auto& q : answers) answer(*q);
            break;
        }
        case DiscoveryKind::Announce: {
            if (pub && !pub->live) {
                // Someone holds the name we probe: give up, and keep their record like any
                // other (a browser sees them, and sees them go).
                collide(k);
                pub = nullptr;
            }
            if (pub && p.ttl != 0) {
                // Two live holders of one name. The tie-break of instance numbers (the higher
                // keeps it) holds only between live holders, as after a split network heals:
                // one announce, or a probe and an announce, with the highest instance would
                // otherwise take any name. So we defend the name (announce it) and challenge
                // the rival with a probe; only a rival that answers the challenge, as a live
                // holder does, meets the tie-break. A rival that probed the name as a
                // newcomer and heard our answer had to choose another name: it does not.
                // The decision waits for the end of the challenge's window, so that a flood
                // sent meanwhile is seen for what it is.
                const double now = dispatch::Clock::now();
                auto* r = rival(*pub, p.instance);
                const bool answersChallenge = pub->challengeEcho != 0 && received_ > pub->challengeEcho &&
                                              now - pub->lastChallenge <= challengeWindow();
                if (r) {
                    r->announced = now;
                    if (now - r->burstStart > kAnswerInterval) {
                        r->burstStart = now;
                        r->burst = 0;
                    }
                    if (++r->burst > kMaximumAnnounceBurst) r->flooded = now;
                    if (answersChallenge && r->answered < pub->lastChallenge) {
                        r->answered = now;
                        auto self = weak();
                        loop_->performAfter(this, "decide", fnd::Value(k),
                                            pub->lastChallenge + challengeWindow() - now, [self, k] {
                                                if (auto d = self.lock()) d->decide(k);
                                            });
                    }
                }
                if (now - pub->lastChallenge >= kChallengeInterval)
                    challenge(*pub);
                else
                    answer(*pub);
                break;
            } else if (pub) {
                break;
            }
            if (p.name.empty()) break;
            if (p.ttl == 0) {
                if (records_.count(k) && !records_[k]->own) removeRecord(k);
                break;
            }
            if (auto it = records_.find(k);
                it != records_.end() && !it->second->own && it->second->instance != p.instance) {
                if (!takesOver(*it->second, p.instance)) break;
                // Another process publishes the name now (the app restarted): browsers see
                // the old one go and the new one come, and resolve it afresh.
                removeRecord(k);
            }
            Record r{p.type, p.domain, p.name, p.instance, p.port, p.addresses, p.txt, false, from, 0, {}};
            r.source.setPort(0);
            r.heard = received_;
            if (r.addresses.empty() && from.isValid()) {
                r.addresses.push_back(from);
                r.addresses.back().setPort(p.port);
            }
            auto self = weak();
            loop_->cancelPrevious(this, "expire", fnd::Value(k));
            loop_->performAfter(this, "expire", fnd::Value(k), double(p.ttl), [self, k] {
                if (auto d = self.lock()) d->expire(k);
            });
            putRecord(k, std::move(r));
            break;
        }
        case DiscoveryKind::Goodbye:
            if (auto it = records_.find(k);
                it != records_.end() && !it->second->own && it->second->instance == p.instance)
                removeRecord(k);
            break;
    }
}

// A rival instance takes over a name held by another only as a new publisher does: it
// probed the name, the holder had time to answer (two probe and answer intervals) and did
// not announce since. A live holder answers every probe of its name at once, so one announce, or a
// probe and an announce, never move a name that its holder still publishes.
bool Discovery::takesOver(const Record& held, uint64_t rival) const {
    auto probe = held.rivalProbes.find(rival);
    if (probe == held.rivalProbes.end()) return false;
    const double now = dispatch::Clock::now();
    return now - probe->second.at <= kProbeMemory && held.heard < probe->second.order &&
           now - probe->second.at >= std::max(2 * options_.config.probeInterval, 2 * kAnswerInterval);
}

// The end of a challenge's window: the name goes to the greatest rival that answered the
// challenge, unless it flooded or probed the name as a newcomer lately, or ours is greater.
void Discovery::decide(const std::string& k) {
    auto it = published_.find(k);
    if (it == published_.end() || !it->second->live) return;
    const auto held = it->second;
    const Published& p = *held;
    const double now = dispatch::Clock::now();
    for (const auto& [instance, r] : p.rivals)
        if (instance > instance_ && r.answered >= p.lastChallenge && now - r.flooded > kProbeMemory &&
            now - r.newcomerProbe > kProbeMemory) {
            collide(k);
            return;
        }
}

// How long after our challenge an announce can still be its answer: a live holder answers
// a probe within one answer interval, and half of one more covers the way there and back.
// Tighter than the probe's own bounds on purpose: an announce that merely comes later
// proves nothing.
double Discovery::challengeWindow() const {
    return 1.5 * kAnswerInterval;
}

void Discovery::expire(const std::string& k) {
    if (auto it = records_.find(k); it != records_.end() && !it->second->own) removeRecord(k);
}

void Discovery::putRecord(const std::string& k, Record record) {
    auto old = records_.count(k) ? records_[k] : nullptr;
    auto r = std::make_shared<Record>(std::move(record));
    if (old && old->instance == r->instance) r->rivalProbes = old->rivalProbes;
    records_[k] = r;
    if (!old) notifyFound(*r);
    if (old && old->txt != r->txt) {
        std::vector<std::shared_ptr<Service>> watching;
        for (auto& w : monitors_)
            if (auto s = w.lock(); s && key(s->type(), s->name()) == k) watching.push_back(s);
        for (auto& s : watching) {
            s->txt_ = r->txt;
            if (auto d = s->delegate()) d->serviceDidUpdateTXTRecordData(*s, r->txt);
        }
    }
    completeResolutions(k);
}

void Discovery::removeRecord(const std::string& k) {
    auto it = records_.find(k);
    if (it == records_.end()) return;
    auto r = it->second;
    records_.erase(it);
    loop_->cancelPrevious(this, "expire", fnd::Value(k));
    notifyRemoved(*r);
}

void Discovery::notifyFound(const Record& r) {
    std::vector<std::shared_ptr<ServiceBrowser>> browsers;
    for (auto& w : browsers_)
        if (auto b = w.lock(); b && b->searching_ && b->type_ == r.type && !b->live_.count(r.name))
            browsers.push_back(b);
    for (auto& b : browsers) {
        b->live_.insert(r.name);
        auto s = std::shared_ptr<Service>(new Service(r.domain, r.type, r.name, -1, shared_from_this()));
        if (auto d = b->delegate()) d->serviceBrowserDidFindService(*b, s, false);
    }
}

void Discovery::notifyRemoved(const Record& r) {
    std::vector<std::shared_ptr<ServiceBrowser>> browsers;
    for (auto& w : browsers_)
        if (auto b = w.lock(); b && b->type_ == r.type && b->live_.count(r.name)) browsers.push_back(b);
    for (auto& b : browsers) {
        b->live_.erase(r.name);
        auto s = std::shared_ptr<Service>(new Service(r.domain, r.type, r.name, -1, shared_from_this()));
        if (auto d = b->delegate()) d->serviceBrowserDidRemoveService(*b, s, false);
    }
}

// --- resolving, monitoring, browsing -----------------------------------------------------

void Discovery::fillService(Service& s, const Record& r) const {
    s.port_ = r.port;
    s.txt_ = r.txt;
    s.source_ = r.source;
    s.addresses_.clear();
    for (const auto& a : r.addresses)
        if (a.isV4()) s.addresses_.push_back(a);
    for (const auto& a : r.addresses)
        if (a.isV6()) s.addresses_.push_back(a);
    for (auto& a : s.addresses_) a.setPort(r.port);
}

void Discovery::resolve(const std::shared_ptr<Service>& service, double timeout) {
    cancelResolve(*service);
    auto res = std::make_shared<Resolution>(
        Resolution{service, service.get(), key(service->type(), service->name())});
    resolutions_.push_back(res);
    if (auto d = service->delegate()) d->serviceWillResolve(*service);
    auto self = weak();
    std::weak_ptr<Resolution> weakRes = res;
    loop_->performAfter(res.get(), "timeout", timeout, [self, weakRes] {
        auto d = self.lock();
        auto r = weakRes.lock();
        if (!d || !r) return;
        std::erase(d->resolutions_, r);
        if (auto s = r->service.lock())
            if (auto del = s->delegate())
                del->serviceDidNotResolve(*s, errorDictionary(kServiceTimeoutError));
    });
    if (!transportUp()) return;  // nothing can answer: the resolution runs out its time
    if (records_.count(res->key)) {
        const std::string k = res->key;
        loop_->post([self, k] {
            if (auto d = self.lock()) d->completeResolutions(k);
        });
    } else {
        send(DiscoveryKind::Query, service->type(), service->domain(), service->name());
    }
}

void Discovery::completeResolutions(const std::string& k) {
    auto it = records_.find(k);
    if (it == records_.end()) return;
    auto record = it->second;
    std::vector<std::shared_ptr<Resolution>> done;
    for (auto& r : resolutions_)
        if (r->key == k) done.push_back(r);
    for (auto& r : done) {
        std::erase(resolutions_, r);
        loop_->cancelPrevious(r.get());
        if (auto s = r->service.lock()) {
            fillService(*s, *record);
            if (auto d = s->delegate()) d->serviceDidResolveAddress(*s);
        }
    }
}

void Discovery::cancelResolve(Service& service) {
    std::vector<std::shared_ptr<Resolution>> gone;
    for (auto& r : resolutions_)
        if (r->owner == &service) gone.push_back(r);
    for (auto& r : gone) {
        loop_->cancelPrevious(r.get());
        std::erase(resolutions_, r);
    }
}

void Discovery::monitor(const std::shared_ptr<Service>& service, bool on) {
    std::erase_if(monitors_, [&](const std::weak_ptr<Service>& w) {
        auto s = w.lock();
        return !s || s == service;
    });
    if (on) monitors_.push_back(service);
}

void Discovery::startBrowsing(const std::shared_ptr<ServiceBrowser>& browser) {
    std::erase_if(browsers_, [&](const std::weak_ptr<ServiceBrowser>& w) {
        auto b = w.lock();
        return !b || b == browser;
    });
    browsers_.push_back(browser);
    auto self = weak();
    std::weak_ptr<ServiceBrowser> weakBrowser = browser;
    if (!transportUp()) {
        loop_->post([weakBrowser] {
            if (auto b = weakBrowser.lock())
                if (auto d = b->delegate())
                    d->serviceBrowserDidNotSearch(*b, errorDictionary(kServiceInvalidError));
        });
        return;
    }
    // What is known already is reported on the next pass, as one batch.
    loop_->post([self, weakBrowser] {
        auto d = self.lock();
        auto b = weakBrowser.lock();
        if (!d || !b || !b->searching_) return;
        std::vector<std::shared_ptr<Record>> known;
        for (auto& [_, r] : d->records_)
            if (r->type == b->type_ && !b->live_.count(r->name)) known.push_back(r);
        for (size_t i = 0; i < known.size(); ++i) {
            if (!b->searching_) break;
            b->live_.insert(known[i]->name);
            auto s = std::shared_ptr<Service>(
                new Service(known[i]->domain, known[i]->type, known[i]->name, -1, d));
            if (auto del = b->delegate()) del->serviceBrowserDidFindService(*b, s, i + 1 < known.size());
        }
    });
    send(DiscoveryKind::Query, browser->type_, browser->domain_, "");
    for (double delay : kQueryDelays)
        loop_->performAfter(browser.get(), "query", delay, [self, weakBrowser] {
            auto d = self.lock();
            auto b = weakBrowser.lock();
            if (d && b && b->searching_) d->send(DiscoveryKind::Query, b->type_, b->domain_, "");
        });
}

void Discovery::stopBrowsing(ServiceBrowser& browser) {
    loop_->cancelPrevious(&browser);
    std::erase_if(browsers_, [&](const std::weak_ptr<ServiceBrowser>& w) {
        auto b = w.lock();
        return !b || b.get() == &browser;
    });
    browser.live_.clear();
}

}  // namespace net
