#include "platform/audio/OtherAppComponents.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <list>
#include <thread>

#include "platform/audio/AudioUnitV3.h"
#include "platform/audio/InterAppRemoteNode.h"
#include "platform/audio/InterAppWire.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"

namespace audio {

namespace {

// `removed` hides an entry from lookups, but the entry is kept and is revived when the same
// component is registered or published again.
struct OtherAppEntry {
    ComponentDescription description;
    std::string name;
    OtherAppComponents::ExtensionFactory extension;  // null for a node
    std::shared_ptr<InstantiationScript> script;
    bool removed = false;
    bool published = false;  // another process's node, found in the inter-app directory
};

// `mutex` guards `entries` and `hostURL`; every function here takes it before touching them.
struct OtherAppRegistry {
    std::mutex mutex;
    std::list<OtherAppEntry> entries;
    std::string hostURL;
};

OtherAppRegistry& otherAppRegistry() {
    // Allocated once and never destroyed, so it stays usable from code that runs while other
    // statics are torn down.
    static OtherAppRegistry& r = *new OtherAppRegistry;
    return r;
}

// Caller holds r.mutex. Returns the first entry not removed; `exact` compares with sameComponent,
// otherwise with the description's matches().
OtherAppEntry* otherAppEntryLocked(OtherAppRegistry& r, const ComponentDescription& d, bool exact) {
    for (auto& e : r.entries) {
        if (e.removed) continue;
        if (exact ? e.description.sameComponent(d) : e.description.matches(d)) return &e;
    }
    return nullptr;
}

std::shared_ptr<InstantiationScript> otherAppRegister(const ComponentDescription& d, const std::string& name,
                                                      OtherAppComponents::ExtensionFactory extension) {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A component has at most one entry. Registering it again overwrites that entry in place,
    // clearing removed and published and giving it a fresh script, so a script handed out earlier
    // no longer affects its requests.
    for (auto& e : r.entries)
        if (e.description.sameComponent(d)) {
            e = OtherAppEntry{d, name, std::move(extension), std::make_shared<InstantiationScript>(), false};
            return e.script;
        }
    r.entries.push_back(
        OtherAppEntry{d, name, std::move(extension), std::make_shared<InstantiationScript>(), false});
    return r.entries.back().script;
}

// Whether `d` was found as another process's node (also when it has gone since: asked for
// again, it is then not found).
bool otherAppIsPublished(const ComponentDescription& d) {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // A live entry decides first; otherwise a removed entry of the component still tells whether
    // it came from the directory.
    if (auto* live = otherAppEntryLocked(r, d, true)) return live->published;
    for (auto& e : r.entries)
        if (e.description.sameComponent(d)) return e.published;
    return false;
}

std::string otherAppHostURL() {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.hostURL;
}

// Connects to a live node of `d`: the first that takes the host. Otherwise the most telling
// refusal: a node that did not answer, then one held by another host, then what a node
// answered, and componentNotFound when no process publishes it any more.
Status otherAppConnectPublished(const ComponentDescription& d, double deadline, std::shared_ptr<Unit>* out,
                                OtherAppComponents::Request* request = nullptr) {
    // Copied once under the lock, so every connect attempt below sees the same URL.
    const std::string url = otherAppHostURL();
    Status result = status::componentNotFound;
    // The higher rank wins. With one node answering tooManyInstances and another timing out, the
    // result is initializationTimedOut; a refusal with any other status still outranks
    // componentNotFound.
    auto rank = [](Status s) {
        if (s == status::initializationTimedOut) return 3;
        if (s == status::tooManyInstances) return 2;
        return s == status::componentNotFound ? 0 : 1;
    };
    // Nodes are tried in the path order publishedNodes sorts them into. A cancelled request stops
    // after the attempt that was running.
    for (const auto& node : OtherAppComponents::publishedNodes()) {
        if (!node.description.sameComponent(d)) continue;
        std::shared_ptr<InterAppRemoteNode> unit;
        const Status st = InterAppRemoteNode::connect(node.path, d, url, deadline, &unit, request);
        if (st == status::ok) {
            *out = std::move(unit);
            return status::ok;
        }
        if (rank(st) > rank(result)) result = st;
        if (request && request->cancelled()) return status::initializationTimedOut;
    }
    return result;
}

// Runs the script for one request; `make` builds the instance and answers.
void otherAppRun(const std::shared_ptr<InstantiationScript>& script, std::function<void()> make,
                 std::function<void(Status)> fail) {
    Status st = status::ok;
    double delay = 0;
    // begin counts the request and fills `st` and `delay`. When it returns true, the script keeps
    // its copies of make and fail until release(), and nothing is scheduled here.
    if (script && script->begin({make, fail}, &st, &delay)) return;  // hangs
    // The answer always runs on the global queue, never on the caller's thread. A scripted delay
    // applies to failures as well as successes, and with no script the request goes straight to
    // make().
    auto answer = [st, make = std::move(make), fail = std::move(fail)] {
        if (st == status::ok)
            make();
        else
            fail(st);
    };
    if (delay > 0)
        dispatch::Queue::global().after(delay, std::move(answer));
    else
        dispatch::Queue::global().async(std::move(answer));
}

}  // namespace

void InstantiationScript::failNext(Status status, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Counts of zero or less are ignored; queued failures are used in order, each for its count.
    if (times > 0) failures_.emplace_back(status, times);
}

void InstantiationScript::setHang(bool hang) {
    std::lock_guard<std::mutex> guard(mutex_);
    hang_ = hang;
}

void InstantiationScript::setDelay(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    delay_ = seconds;
}

void InstantiationScript::release(Status status) {
    // Waiting requests are taken out under the lock and answered after it is released, each
    // asynchronously on the global queue. A request that hangs after this call waits for the next
    // release.
    std::vector<Pending> released;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        released.swap(waiting_);
    }
    for (auto& p : released)
        dispatch::Queue::global().async([p, status] {
            if (status == status::ok)
                p.succeed();
            else
                p.fail(status);
        });
}

int InstantiationScript::instantiations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

int InstantiationScript::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return int(waiting_.size());
}

bool InstantiationScript::begin(Pending pending, Status* status, double* delay) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Every request is counted, whether it then fails, hangs or succeeds, and it reads the delay
    // in force at that moment.
    ++count_;
    *delay = delay_;
    // A scripted failure takes precedence over hanging: after failNext(s, 2) and setHang(true),
    // the next two requests fail with s and only the third hangs.
    if (!failures_.empty()) {
        *status = failures_.front().first;
        if (--failures_.front().second == 0) failures_.erase(failures_.begin());
        return false;
    }
    if (hang_) {
        waiting_.push_back(std::move(pending));
        return true;
    }
    *status = status::ok;
    return false;
}

std::vector<OtherAppComponents::PublishedNode> OtherAppComponents::publishedNodes(const std::string& directory) {
    const std::string dir = directory.empty() ? interapp::directory() : directory;
    std::vector<PublishedNode> nodes;
    if (dir.empty()) return nodes;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return nodes;
    // This process's own sockets are left out by comparing the pid parsed from the socket name.
    const int self = int(::getpid());
    while (dirent* e = ::readdir(d)) {
        interapp::NodeName parsed;
        if (!interapp::parseNodeName(e->d_name, &parsed) || parsed.pid == self) continue;
        // Signal 0 only checks whether the pid exists. ESRCH means there is no such process, while
        // other errors, such as lacking permission, keep the node.
        if (::kill(parsed.pid, 0) != 0 && errno == ESRCH) continue;  // left by a process that ended
        PublishedNode node;
        node.description = ComponentDescription{parsed.type, parsed.subtype, parsed.manufacturer};
        node.path = dir + "/" + e->d_name;
        node.pid = parsed.pid;
        // The name is the first line of the process's /proc comm file. When that cannot be read
        // the pid in decimal is used, e.g. "4242".
        std::ifstream comm("/proc/" + std::to_string(parsed.pid) + "/comm");
        std::getline(comm, node.name);
        if (node.name.empty()) node.name = std::to_string(parsed.pid);
        nodes.push_back(std::move(node));
    }
    ::closedir(d);
    // Sorting by path makes the order independent of readdir and decides which of several
    // processes publishing one component comes first.
    std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return nodes;
}

void OtherAppComponents::refreshPublishedNodes() {
    // The directory is read before the lock is taken, and Component is updated only after the lock
    // is released.
    const auto nodes = publishedNodes();
    std::vector<const PublishedNode*> added;
    std::vector<ComponentDescription> gone;
    {
        auto& r = otherAppRegistry();
        std::lock_guard<std::mutex> guard(r.mutex);
        std::vector<const OtherAppEntry*> seen;
        for (const auto& node : nodes) {
            // When several processes publish the same component, only the first in path order is
            // registered; connecting later still tries them all.
            if (std::any_of(added.begin(), added.end(),
                            [&](const PublishedNode* a) { return a->description.sameComponent(node.description); }))
                continue;
            OtherAppEntry* e = nullptr;
            for (auto& candidate : r.entries)
                if (candidate.description.sameComponent(node.description)) e = &candidate;
            if (e && !e->removed) {
                if (e->published) seen.push_back(e);
                continue;  // already found, or an in-process stand-in that takes precedence
            }
            // A removed entry of the same component is revived as a published node, dropping any
            // extension factory and taking a fresh script.
            if (e) {
                e->removed = false;
                e->published = true;
                e->extension = nullptr;
                e->name = node.name;
                e->script = std::make_shared<InstantiationScript>();
            } else {
                r.entries.push_back(OtherAppEntry{node.description, node.name, nullptr,
                                                  std::make_shared<InstantiationScript>(), false, true});
                e = &r.entries.back();
            }
            seen.push_back(e);
            added.push_back(&node);
        }
        for (auto& e : r.entries)
            if (e.published && !e.removed && std::find(seen.begin(), seen.end(), &e) == seen.end()) {
                e.removed = true;
                gone.push_back(e.description);
            }
    }
    for (const PublishedNode* node : added)
        Component::registerComponent(node->description, node->name, [](const ComponentDescription& d) {
            std::shared_ptr<Unit> unit;
            otherAppConnectPublished(d, dispatch::Clock::now() + OtherAppComponents::kConnectAnswerLimit, &unit);
            return unit;
        });
    for (const auto& d : gone) Component::unregisterComponent(d);
}

void OtherAppComponents::setHostURL(const std::string& url) {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.hostURL = url;
}

std::shared_ptr<InstantiationScript> OtherAppComponents::registerNode(const ComponentDescription& description,
                                                                      const std::string& name,
                                                                      NodeFactory factory) {
    Component::registerComponent(description, name, std::move(factory));
    return otherAppRegister(description, name, nullptr);
}

std::shared_ptr<InstantiationScript> OtherAppComponents::registerExtension(
    const ComponentDescription& description, const std::string& name, ExtensionFactory factory) {
    return otherAppRegister(description, name, std::move(factory));
}

// Every entry of the component is marked removed, a published one included; a later
// refreshPublishedNodes brings back a node that is still published.
void OtherAppComponents::unregister(const ComponentDescription& description) {
    Component::unregisterComponent(description);
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (auto& e : r.entries)
        if (e.description.sameComponent(description)) e.removed = true;
}

std::shared_ptr<InstantiationScript> OtherAppComponents::script(const ComponentDescription& description) {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Only a live entry's script is returned; a removed one answers null.
    auto* e = otherAppEntryLocked(r, description, true);
    return e ? e->script : nullptr;
}

bool OtherAppComponents::isRemoteType(FourCC type) {
    return type == component::typeRemoteGenerator || type == component::typeRemoteInstrument ||
           type == component::typeRemoteEffect || type == component::typeRemoteMusicEffect;
}

std::shared_ptr<OtherAppComponents::Request> OtherAppComponents::instantiate(const Component* component, uint32_t,
                                                                            NodeCompletion completion) {
    auto request = std::make_shared<Request>();
    if (!component) {
        // Even a missing component is answered asynchronously, so the completion never runs on the
        // caller's thread.
        dispatch::Queue::global().async([completion] { completion(nullptr, status::componentNotFound); });
        return request;
    }
    // Shared, so the success path and the failure path wrap the same completion.
    auto shared = std::make_shared<NodeCompletion>(std::move(completion));
    const ComponentDescription description = component->description();
    // Whether to connect or to call newInstance is fixed when the request is made, not when the
    // script lets it go on; a scripted delay therefore counts against the answer limit.
    const bool published = otherAppIsPublished(description);
    // The node's answer is awaited from the time of the request.
    const double deadline = dispatch::Clock::now() + kConnectAnswerLimit;
    otherAppRun(
        script(description),
        [component, description, published, deadline, shared, request] {
            if (published) {
                // The node's process may take long to answer (or never, when stuck): the wait
                // runs on a thread of its own, so no worker queue is held while it lasts.
                std::thread([description, deadline, shared, request] {
                    std::shared_ptr<Unit> unit;
                    const Status st = otherAppConnectPublished(description, deadline, &unit, request.get());
                    // The completion is handed back to the queue rather than run on the detached
                    // thread.
                    dispatch::Queue::global().async([shared, unit, st] { (*shared)(unit, st); });
                }).detach();
                return;
            }
            std::shared_ptr<Unit> unit;
            const Status st = component->newInstance(&unit);
            (*shared)(st == status::ok ? unit : nullptr, st);
        },
        [shared](Status st) { (*shared)(nullptr, st); });
    return request;
}

void OtherAppComponents::instantiateExtension(const ComponentDescription& description, uint32_t,
                                              ExtensionCompletion completion) {
    ExtensionFactory factory;
    ComponentDescription found;
    std::shared_ptr<InstantiationScript> entryScript;
    {
        auto& r = otherAppRegistry();
        std::lock_guard<std::mutex> guard(r.mutex);
        // Matching here uses matches(), not sameComponent; the first live entry with an extension
        // factory wins, and node entries are skipped.
        for (auto& e : r.entries)
            if (!e.removed && e.extension && e.description.matches(description)) {
                factory = e.extension;
                found = e.description;
                entryScript = e.script;
                break;
            }
    }
    if (!factory) {
        dispatch::Queue::global().async([completion] { completion(nullptr, status::componentNotFound); });
        return;
    }
    auto shared = std::make_shared<ExtensionCompletion>(std::move(completion));
    otherAppRun(
        entryScript,
        [factory, found, shared] {
            // A factory that returns null is reported as failedInitialization.
            auto unit = factory(found);
            (*shared)(unit, unit ? status::ok : status::failedInitialization);
        },
        [shared](Status st) { (*shared)(nullptr, st); });
}

}  // namespace audio
