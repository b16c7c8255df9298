// Key-value observing. An observation of "a.b.c" on an object is a chain of nodes: one
// watching "a" on the object, one watching "b" on the object under "a", one watching "c"
// on the object under "b". Each node also owns nodes for the key paths its key depends
// on. Every node reports will/did to the observation's core, which captures the old
// value, counts nested announcements and calls the observer; a node whose key holds the
// next step re-targets its child when that key changes.

#include <algorithm>
#include <thread>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

namespace fnd {
namespace detail {

// Dependencies of dependencies are followed this deep; deeper (or cyclic) ones are cut.
constexpr int kMaxDependencyDepth = 16;

class ObservationCore : public std::enable_shared_from_this<ObservationCore> {
public:
    ObservationCore(Object* root, std::string keyPath, ObservingOptions options, KeyValueCallback cb)
        : root_(root), keyPath_(std::move(keyPath)), options_(options), callback_(std::move(cb)) {}

    void start();
    void invalidate();
    bool valid() const { return valid_.load(std::memory_order_acquire); }
    const std::string& keyPath() const { return keyPath_; }

    void will(KeyValueChangeKind kind, const std::vector<size_t>& indexes);
    void did(KeyValueChangeKind kind, const std::vector<size_t>& indexes);
    // A will on thread t whose did will never come (its node went away).
    void abandon(std::thread::id t);
    void deliver(const KeyValueChange& change) {
        if (valid()) callback_(change);
    }

private:
    struct Pending {
        std::thread::id thread;
        int depth = 0;
        KeyValueChange change;
    };
    void capture(KeyValueChange& change, bool after);

    Object* const root_;
    const std::string keyPath_;
    const ObservingOptions options_;
    const KeyValueCallback callback_;
    std::atomic<bool> valid_{true};
    std::mutex mutex_;
    std::shared_ptr<ObservationNode> top_;
    std::vector<Pending> pending_;
};

class ObservationNode : public std::enable_shared_from_this<ObservationNode> {
public:
    // direct: the changes of this node's key are changes of the observed key path's own
    // last key (to-many kinds and indexes pass through); otherwise they count as settings.
    ObservationNode(std::weak_ptr<ObservationCore> core, std::string keyPath, bool direct, bool top,
                    int depth)
        : core_(std::move(core)), direct_(direct), top_(top), depth_(depth) {
        size_t dot = keyPath.find('.');
        key_ = keyPath.substr(0, dot);
        if (dot != std::string::npos) rest_ = keyPath.substr(dot + 1);
    }

    void attach(Object* target);
    void detach();
    void targetDestroyed(Object* target);
    const std::string& key() const { return key_; }

    void will(KeyValueChangeKind kind, const std::vector<size_t>& indexes) {
        {
            std::lock_guard lock(mutex_);
            if (cancelled_) return;
            outstanding_.push_back(std::this_thread::get_id());
        }
        if (auto core = core_.lock()) core->will(passKind(kind), passIndexes(kind, indexes));
    }
    void did(KeyValueChangeKind kind, const std::vector<size_t>& indexes) {
        {
            std::lock_guard lock(mutex_);
            auto it = std::find(outstanding_.begin(), outstanding_.end(), std::this_thread::get_id());
            // Attached after the matching will: nothing to finish.
            if (cancelled_ || it == outstanding_.end()) return;
            outstanding_.erase(it);
        }
        if (!rest_.empty()) retarget();
        if (auto core = core_.lock()) core->did(passKind(kind), passIndexes(kind, indexes));
    }

private:
    bool passes() const { return direct_ && rest_.empty(); }
    KeyValueChangeKind passKind(KeyValueChangeKind k) const { return passes() ? k : KeyValueChangeKind::Setting; }
    std::vector<size_t> passIndexes(KeyValueChangeKind k, const std::vector<size_t>& idx) const {
        return passes() && k != KeyValueChangeKind::Setting ? idx : std::vector<size_t>{};
    }
    std::shared_ptr<ObservationNode> makeChild(Object* next) {
        if (!next) return nullptr;
        auto child = std::make_shared<ObservationNode>(core_, rest_, direct_, false, depth_);
        child->attach(next);
        return child;
    }
    void retarget();

    const std::weak_ptr<ObservationCore> core_;
    std::string key_, rest_;
    const bool direct_, top_;
    const int depth_;

    std::mutex mutex_;
    Object* target_ = nullptr;
    bool cancelled_ = false;
    std::vector<std::shared_ptr<ObservationNode>> dependencies_;
    std::shared_ptr<ObservationNode> child_;
    std::vector<std::thread::id> outstanding_;  // threads between a will and its did
};

void ObservationNode::attach(Object* target) {
    // Everything that calls into the target's own code runs before taking the lock.
    std::vector<std::shared_ptr<ObservationNode>> deps;
    if (depth_ < kMaxDependencyDepth) {
        for (const auto& path : target->keyPathsForValuesAffecting(key_)) {
            if (path.empty() || path == key_) continue;
            auto dep = std::make_shared<ObservationNode>(core_, path, false, false, depth_ + 1);
            dep->attach(target);
            deps.push_back(std::move(dep));
        }
    }
    std::shared_ptr<ObservationNode> child;
    if (!rest_.empty()) {
        auto next = target->objectForKey(key_);
        child = makeChild(next.get());
    }
    bool undo = false;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) {
            undo = true;
        } else {
            target_ = target;
            dependencies_ = deps;
            child_ = child;
            target->addWatcher(key_, shared_from_this());
        }
    }
    if (undo) {
        for (auto& d : deps) d->detach();
        if (child) child->detach();
    }
}

void ObservationNode::detach() {
    std::vector<std::shared_ptr<ObservationNode>> deps;
    std::shared_ptr<ObservationNode> child;
    std::vector<std::thread::id> outstanding;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        outstanding.swap(outstanding_);
        // The target's destructor waits for this lock before it forgets us, so the
        // target is still there while we unregister.
        if (target_) target_->removeWatcher(key_, this);
        target_ = nullptr;
        deps.swap(dependencies_);
        child.swap(child_);
    }
    for (auto& d : deps) d->detach();
    if (child) child->detach();
    // A change announced through this node will never be finished through it.
    if (!outstanding.empty())
        if (auto core = core_.lock())
            for (auto t : outstanding) core->abandon(t);
}

void ObservationNode::targetDestroyed(Object* target) {
    {
        std::lock_guard lock(mutex_);
        if (target_ != target) return;
        target_ = nullptr;
    }
    if (top_) {
        // The observed object is gone: the whole observation stops.
        if (auto core = core_.lock()) core->invalidate();
    } else {
        detach();
    }
}

void ObservationNode::retarget() {
    Object* target;
    std::shared_ptr<ObservationNode> old;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_ || !target_) return;
        target = target_;
        old.swap(child_);
    }
    if (old) old->detach();
    auto next = target->objectForKey(key_);
    auto child = makeChild(next.get());
    {
        std::lock_guard lock(mutex_);
        if (!cancelled_ && target_ == target && !child_) {
            child_ = child;
            child.reset();
        }
    }
    if (child) child->detach();  // lost a race with detach or another re-target
}

void ObservationCore::start() {
    auto top = std::make_shared<ObservationNode>(weak_from_this(), keyPath_, true, true, 0);
    top->attach(root_);
    std::lock_guard lock(mutex_);
    top_ = top;
}

void ObservationCore::abandon(std::thread::id t) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.thread == t; });
    if (it != pending_.end() && --it->depth == 0) pending_.erase(it);
}

void ObservationCore::invalidate() {
    valid_.store(false, std::memory_order_release);
    std::shared_ptr<ObservationNode> top;
    {
        std::lock_guard lock(mutex_);
        top.swap(top_);
    }
    if (top) top->detach();
}

void ObservationCore::capture(KeyValueChange& change, bool after) {
    bool want = after ? (options_ & ObservingOptions::New) : (options_ & ObservingOptions::Old);
    if (!want) return;
    Value value = root_->valueForKeyPath(keyPath_);
    std::shared_ptr<Object> object;
    if (value.isNull()) object = root_->objectForKeyPath(keyPath_);
    if (change.kind != KeyValueChangeKind::Setting && value.isArray()) {
        // A to-many change carries the elements it touched, not the whole collection.
        bool touched = after ? change.kind != KeyValueChangeKind::Removal
                             : change.kind != KeyValueChangeKind::Insertion;
        Array elements;
        if (touched)
            for (size_t i : change.indexes)
                if (i < value.array().size()) elements.push_back(value.array()[i]);
        value = touched ? Value(std::move(elements)) : Value();
    }
    (after ? change.newValue : change.oldValue) = std::move(value);
    (after ? change.newObject : change.oldObject) = std::move(object);
}

void ObservationCore::will(KeyValueChangeKind kind, const std::vector<size_t>& indexes) {
    if (!valid()) return;
    auto self = std::this_thread::get_id();
    {
        std::lock_guard lock(mutex_);
        for (auto& p : pending_)
            if (p.thread == self) {
                ++p.depth;
                return;
            }
    }
    KeyValueChange change;
    change.kind = kind;
    change.indexes = indexes;
    change.keyPath = keyPath_;
    change.object = root_;
    capture(change, false);
    {
        std::lock_guard lock(mutex_);
        pending_.push_back({self, 1, change});
    }
    if (options_ & ObservingOptions::Prior) {
        change.isPrior = true;
        deliver(change);
    }
}

void ObservationCore::did(KeyValueChangeKind, const std::vector<size_t>&) {
    auto self = std::this_thread::get_id();
    KeyValueChange change;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(pending_.begin(), pending_.end(),
                               [&](const Pending& p) { return p.thread == self; });
        // A did without a will (the observation began in between) has nothing to report.
        if (it == pending_.end()) return;
        if (--it->depth > 0) return;
        change = std::move(it->change);
        pending_.erase(it);
    }
    if (!valid()) return;
    capture(change, true);
    deliver(change);
}

}  // namespace detail

// --- KeyValueObservation

KeyValueObservation::KeyValueObservation(std::shared_ptr<detail::ObservationCore> core)
    : core_(std::move(core)) {}

KeyValueObservation::~KeyValueObservation() { invalidate(); }

void KeyValueObservation::invalidate() {
    if (core_) core_->invalidate();
}

bool KeyValueObservation::valid() const { return core_ && core_->valid(); }

const std::string& KeyValueObservation::keyPath() const { return core_->keyPath(); }

// --- Object's observing side

Object::~Object() {
    std::unordered_map<std::string, std::vector<std::shared_ptr<detail::ObservationNode>>> watchers;
    {
        std::lock_guard lock(mutex_);
        watchers.swap(watchers_);
    }
    for (auto& [key, nodes] : watchers)
        for (auto& node : nodes) node->targetDestroyed(this);
}

ObservationToken Object::observe(const std::string& keyPath, ObservingOptions options,
                                 KeyValueCallback callback) {
    auto core = std::make_shared<detail::ObservationCore>(this, keyPath, options, std::move(callback));
    core->start();
    auto token = std::make_shared<KeyValueObservation>(core);
    if (options & ObservingOptions::Initial) {
        KeyValueChange change;
        change.keyPath = keyPath;
        change.object = this;
        if (options & ObservingOptions::New) {
            change.newValue = valueForKeyPath(keyPath);
            if (change.newValue.isNull()) change.newObject = objectForKeyPath(keyPath);
        }
        core->deliver(change);
    }
    return token;
}

void Object::removeObserver(const ObservationToken& token) {
    if (token) token->invalidate();
}

void Object::willChange(const std::string& key) { announce(true, KeyValueChangeKind::Setting, {}, key); }
void Object::didChange(const std::string& key) { announce(false, KeyValueChangeKind::Setting, {}, key); }

void Object::willChange(KeyValueChangeKind kind, std::vector<size_t> indexes, const std::string& key) {
    std::sort(indexes.begin(), indexes.end());
    announce(true, kind, indexes, key);
}

void Object::didChange(KeyValueChangeKind kind, std::vector<size_t> indexes, const std::string& key) {
    std::sort(indexes.begin(), indexes.end());
    announce(false, kind, indexes, key);
}

void Object::announce(bool before, KeyValueChangeKind kind, const std::vector<size_t>& indexes,
                      const std::string& key) {
    std::vector<std::shared_ptr<detail::ObservationNode>> nodes;
    {
        std::lock_guard lock(mutex_);
        auto it = watchers_.find(key);
        if (it == watchers_.end()) return;
        nodes = it->second;
    }
    // Observers hear of a change in the order they began observing.
    for (auto& n : nodes) {
        if (before)
            n->will(kind, indexes);
        else
            n->did(kind, indexes);
    }
}

void Object::addWatcher(const std::string& key, std::shared_ptr<detail::ObservationNode> node) {
    std::lock_guard lock(mutex_);
    watchers_[key].push_back(std::move(node));
}

void Object::removeWatcher(const std::string& key, const detail::ObservationNode* node) {
    std::lock_guard lock(mutex_);
    auto it = watchers_.find(key);
    if (it == watchers_.end()) return;
    auto& list = it->second;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& n) { return n.get() == node; }),
               list.end());
    if (list.empty()) watchers_.erase(it);
}

size_t Object::watcherCount(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = watchers_.find(key);
    return it == watchers_.end() ? 0 : it->second.size();
}

}  // namespace fnd
