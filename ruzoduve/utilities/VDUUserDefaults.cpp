/*
 * Wraps a preferences store, either a named suite or the standard store when the name is empty,
 * refusing empty keys and non-property-list values before they reach it. Each accepted write
 * cancels the suite's pending flush and schedules a new one a second later on one shared serial
 * queue, so a burst reaches disk once. The timer holds the object weakly, and the destructor
 * cancels it. A process-wide list of weak pointers records suites that have scheduled a flush, and
 * an atexit handler flushes those still alive.
 */
#include "ruzoduve/utilities/VDUUserDefaults.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

constexpr const char* kService = "[VodadeUtilities/UserDefaults]";

// The shared timer queue of every suite's delayed flush, and the suites that still have
// one pending (flushed at orderly exit).
struct Flushes {
    dispatch::Queue queue = dispatch::Queue::serial("VDUUserDefaults.synchronize");
    std::mutex mutex;
    std::vector<std::weak_ptr<VDUUserDefaults>> pending;
};

Flushes& flushes() {
    // Allocated once and never freed, so the atexit handler registered here can still reach it
    // while the process exits.
    static Flushes* f = [] {
        auto* made = new Flushes;
        std::atexit([] {
            std::vector<std::weak_ptr<VDUUserDefaults>> pending;
            {
                std::lock_guard lock(flushes().mutex);
                // The list is taken under the mutex and flushed outside it, so each synchronize()
                // runs without f.mutex held.
                pending.swap(flushes().pending);
            }
            for (auto& weak : pending)
                if (auto d = weak.lock()) d->synchronize();
        });
        return made;
    }();
    return *f;
}

// Property-list values only: no null inside a container.
bool isPropertyListValue(const fnd::Value& v, int depth = 0) {
    // Nesting deeper than 512 levels is refused, which bounds the recursion. A null at the top
    // level passes, so removeObjectForKey reaches the store; only a null inside an array or
    // dictionary, such as [1, null], is refused.
    if (depth > 512) return false;
    if (v.isArray()) {
        for (const auto& e : v.array())
            if (e.isNull() || !isPropertyListValue(e, depth + 1)) return false;
    } else if (v.isDictionary()) {
        for (const auto& [k, e] : v.dictionary())
            if (e.isNull() || !isPropertyListValue(e, depth + 1)) return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<VDUUserDefaults> VDUUserDefaults::standardUserDefaults() {
    // Made once on first call, with no suite name, so every caller shares one object over the
    // standard store.
    static auto shared = make();
    return shared;
}

std::shared_ptr<VDUUserDefaults> VDUUserDefaults::make(std::optional<std::string> suiteName) {
    // The constructor is private, so make() is the only way to get an object, and it is always
    // owned by a shared_ptr that weak_from_this() in scheduleSynchronize needs. An absent name
    // becomes "".
    return std::shared_ptr<VDUUserDefaults>(new VDUUserDefaults(suiteName.value_or("")));
}

VDUUserDefaults::VDUUserDefaults(std::string suite) : suite_(std::move(suite)) {
    // With an empty name suiteStore_ stays null, and store() falls back to the standard store.
    if (!suite_.empty()) suiteStore_ = fnd::UserDefaults::suite(suite_);
}

VDUUserDefaults::~VDUUserDefaults() {
    // Cancelling under flushMutex_ keeps this from racing a write that is replacing pendingFlush_
    // at the same moment.
    std::lock_guard lock(flushMutex_);
    pendingFlush_.cancel();
}

fnd::UserDefaults& VDUUserDefaults::store() const {
    return suiteStore_ ? *suiteStore_ : fnd::UserDefaults::standard();
}

fnd::Value VDUUserDefaults::objectForKey(std::string_view key) const {
    if (key.empty()) {
        // Logged under "<VodadeUtilities>" rather than kService; the tests match this exact text.
        VDULogWarning("<VodadeUtilities>", false, VDUFormat("I-VDU%06ld", 1L),
                      "Cannot get object for invalid user default key.");
        return {};
    }
    return store().objectForKey(key);
}

void VDUUserDefaults::setObject(const fnd::Value& value, std::string_view key) {
    if (key.empty()) {
        VDULogWarning(kService, false, VDUFormat("I-VDU%06ld", 2L),
                      "Cannot set object for invalid user default key.");
        return;
    }
    if (!isPropertyListValue(value)) {
        VDULogWarning(
            kService, false, VDUFormat("I-VDU%06ld", 3L),
            "Cannot set invalid object to user defaults. Must be a string, number, array, dictionary, "
            "date, or data. Value: %@",
            value);
        return;
    }
    store().setObject(key, value);
    scheduleSynchronize();
}

void VDUUserDefaults::scheduleSynchronize() {
    Flushes& f = flushes();
    std::weak_ptr<VDUUserDefaults> weak = weak_from_this();
    {
        std::lock_guard lock(flushMutex_);
        // Cancelling before scheduling restarts the delay on every write. For example, writes at 0
        // s and 0.5 s leave a single flush due at 1.5 s.
        pendingFlush_.cancel();
        pendingFlush_ = f.queue.after(1.0, [weak] {
            // The timer holds only a weak pointer, so a suite destroyed before the second is up is
            // not flushed and is not kept alive.
            if (auto self = weak.lock()) self->synchronize();
        });
    }
    std::lock_guard lock(f.mutex);
    // Suites that are gone have nothing left to flush: the list holds only live ones.
    std::erase_if(f.pending, [](const std::weak_ptr<VDUUserDefaults>& w) { return w.expired(); });
    // Two weak pointers with neither owner_before the other share one owner: a suite already
    // listed is not added twice.
    for (const auto& w : f.pending)
        if (!w.owner_before(weak) && !weak.owner_before(w)) return;
    f.pending.push_back(weak);
}

size_t VDUUserDefaults::exitFlushListSize() {
    Flushes& f = flushes();
    std::lock_guard lock(f.mutex);
    return f.pending.size();
}

bool VDUUserDefaults::synchronize() {
    {
        std::lock_guard lock(flushMutex_);
        // An explicit flush replaces the delayed one, so a burst followed by synchronize() does
        // not write a second time a second later.
        pendingFlush_.cancel();
        pendingFlush_ = {};
    }
    // Counted whether or not the store's write succeeds.
    ++synchronizeCount_;
    bool ok = store().synchronize();
    if (!ok)
        VDULogError(kService, false, VDUFormat("I-VDU%06ld", 4L), "Cannot synchronize user defaults to disk");
    return ok;
}
