/*
 * Keeps each suite's settings in memory in a Store and mirrors them to a plist file. Setters
 * validate values, update Store::values, record changed keys in dirty and schedule a one-second
 * flush on a shared serial queue; each new write restarts that timer. synchronize() runs from the
 * timer, an explicit call, the destructor or the exit hook. It re-reads the file under a
 * coordinated write lock, applies only the dirty keys to what it read, writes the result and
 * adopts it as the new values. Reads check Store::values before the process-wide registration
 * dictionary, and shared() keeps one instance per file path for standard() and suite().
 */
#include "platform/foundation/UserDefaults.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileCoordinator.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"

namespace fnd {

namespace {

constexpr double kFlushDelaySeconds = 1.0;
// The limit passed to contentsOfFile is 64 << 20 bytes, that is, 64 MiB.
constexpr uint64_t kMaxPreferencesBytes = 64 << 20;

std::mutex& registrationMutex() {
    static std::mutex m;
    return m;
}
// Allocated once and never deleted, so calls made during process exit still find it.
Dictionary& registration() {
    static Dictionary* d = new Dictionary;
    return *d;
}

dispatch::Queue& flushQueue() {
    static dispatch::Queue* q = new dispatch::Queue(dispatch::Queue::serial("fnd.UserDefaults.flush"));
    return *q;
}

// With no bundle identifier, the suite takes the program's short name from glibc's
// program_invocation_short_name.
std::string standardSuiteName() {
    std::string id = Bundle::main().bundleIdentifier();
    if (!id.empty()) return id;
    return program_invocation_short_name;
}

// "a/b" becomes "a_b.plist" and "../escape" becomes ".._escape.plist". A bare "." or ".." gets a
// leading underscore so it cannot name the directory itself or its parent.
std::string fileNameFor(std::string suite) {
    // A suite name is one file name inside Preferences, never a path.
    for (char& c : suite)
        if (c == '/') c = '_';
    if (suite == "." || suite == "..") suite = "_" + suite;
    return suite + ".plist";
}

std::string preferencesPathFor(const std::string& suite) {
    std::string dir = FileManager::sandboxRoot() + "/Library/Preferences";
    // The sandbox root is read on every call, and an empty suite resolves to the standard suite's
    // name, so "" and that name give the same file.
    return dir + "/" + fileNameFor(suite.empty() ? standardSuiteName() : suite);
}

// The file's dictionary: empty when it is missing; empty and logged when it cannot be read
// as a dictionary.
Dictionary readPreferences(const std::string& path) {
    // On a read failure, ENOENT (no file yet) returns empty silently; any other error is logged
    // first.
    auto bytes = FileManager::defaultManager().contentsOfFile(path, kMaxPreferencesBytes);
    if (!bytes) {
        if (bytes.error().code() != ENOENT)
            log(LogLevel::Error, "UserDefaults: cannot read " + path + ", reading it as empty: " +
                                     bytes.error().localizedDescription());
        return {};
    }
    auto value = plist::parse(*bytes);
    // A parse failure and a valid plist whose root is not a dictionary both read as empty. The
    // file is not touched here.
    if (!value || !value->isDictionary()) {
        log(LogLevel::Error, "UserDefaults: the preferences file " + path +
                                 " is damaged and reads as empty until the next write: " +
                                 (value ? std::string("not a dictionary") : value.error().localizedDescription()));
        return {};
    }
    return value->dictionary();
}

}  // namespace

// Held through a shared_ptr so the flush timer can keep only a weak reference via weak_from_this.
struct UserDefaults::Store : std::enable_shared_from_this<UserDefaults::Store> {
    std::string suite;
    std::string path;
    const void* sender = nullptr;  // the owning UserDefaults, as notification sender

    // Guards values, dirty and flush.
    mutable std::mutex mutex;
    Dictionary values;
    std::set<std::string> dirty;  // keys changed here since the last write
    dispatch::Cancellable flush;

    void notifyChanged() const { NotificationCenter::defaultCenter().post(kUserDefaultsDidChangeNotification, sender); }

    // Caller holds mutex.
    void scheduleFlush() {
        // Cancelling first restarts the delay. Writes at 0 s and 0.5 s give a single flush at 1.5
        // s.
        flush.cancel();
        // The block holds a weak reference, so it does not keep the Store alive and does nothing
        // once the Store is gone.
        std::weak_ptr<Store> weak = weak_from_this();
        flush = flushQueue().after(kFlushDelaySeconds, [weak] {
            if (auto self = weak.lock()) self->synchronize();
        });
    }

    bool synchronize() {
        bool ok = true, changed = false;
        {
            std::lock_guard lock(mutex);
            // The pending timer is dropped because this call writes the same dirty keys now.
            flush.cancel();
            flush = {};
            // The read, the merge and the write all run inside the coordinated write lock, so no
            // other holder of that lock can change the file between the read and the write.
            Status coordinated = FileCoordinator().coordinateWriting(path, [&](const std::string&) {
                // The merge starts from the file as it is now, not from values, so keys other
                // writers stored meanwhile survive.
                Dictionary merged = readPreferences(path);
                // When nothing is dirty, nothing is written. A damaged file therefore stays as it
                // is, and merged reads as empty.
                if (!dirty.empty()) {
                    // Each dirty key takes this instance's state: present in values means set, and
                    // absent means removed.
                    for (const auto& key : dirty) {
                        if (const Value* v = values.find(key)) merged.set(key, *v);
                        else merged.remove(key);
                    }
                    ok = write(merged);
                    // dirty is kept after a failed write, so the next synchronize retries the same
                    // keys.
                    if (ok) dirty.clear();
                }
                // Comparing with the old in-memory values means changes taken in from other
                // writers also count.
                changed = !(merged == values);
                values = std::move(merged);
            });
            // A coordination failure makes the result false whatever the closure did.
            if (!coordinated) {
                log(LogLevel::Error, "UserDefaults: cannot synchronize " + path + ": " +
                                         coordinated.error().localizedDescription());
                ok = false;
            }
        }
        // The notification is posted after the lock is released, so observers can call back into
        // this instance.
        if (changed) notifyChanged();
        return ok;
    }

    bool write(const Dictionary& contents) {
        auto& fm = FileManager::defaultManager();
        // The preferences directory is created before the file is written into it.
        Status dir = fm.createDirectory(path.substr(0, path.rfind('/')));
        if (!dir) {
            log(LogLevel::Error, "UserDefaults: cannot write " + path + ": " + dir.error().localizedDescription());
            return false;
        }
        auto bytes = plist::serialize(Value(contents), plist::Format::Binary);
        if (!bytes) {
            log(LogLevel::Error, "UserDefaults: cannot write " + path + ": " + bytes.error().localizedDescription());
            return false;
        }
        // Mode 0600 limits the file to its owner.
        Status written = fm.writeFile(path, *bytes, true, 0600);
        if (!written) {
            log(LogLevel::Error, "UserDefaults: cannot write " + path + ": " + written.error().localizedDescription());
            return false;
        }
        // This runs only after a successful write, while synchronize still holds the coordinated
        // lock.
        removeAbandonedTemporaries();
        return true;
    }

    // A process killed amid an atomic write leaves its temporary file beside the
    // preferences (the preferences themselves stay whole). Every writer of this file holds
    // the coordinated write lock, so under it any such file is abandoned.
    void removeAbandonedTemporaries() {
        size_t slash = path.rfind('/');
        std::string dir = path.substr(0, slash);
        // For .../Preferences/app.plist the prefix is ".app.plist.tmp-".
        std::string prefix = "." + path.substr(slash + 1) + ".tmp-";
        std::error_code ec;
        // A listing error ends the scan quietly, and a failed removal is ignored; the file stays
        // for a later write to try again.
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (name.compare(0, prefix.size(), prefix) == 0) {
                std::error_code removeError;
                std::filesystem::remove(it->path(), removeError);
            }
        }
    }
};

namespace {

struct SharedInstances {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<UserDefaults>> byPath;
};
// Created once and never destroyed, so the atexit handler can still lock it and reach every shared
// instance.
SharedInstances& shared() {
    static SharedInstances* s = [] {
        auto* instances = new SharedInstances;
        // Writes still waiting for their second reach the disk when the process exits.
        std::atexit([] {
            // The instances are copied out and the registry lock is released before any
            // synchronize runs.
            std::vector<std::shared_ptr<UserDefaults>> all;
            {
                std::lock_guard lock(shared().mutex);
                for (auto& [path, d] : shared().byPath) all.push_back(d);
            }
            for (auto& d : all)
                if (d->hasPendingFlush()) d->synchronize();
        });
        return instances;
    }();
    return *s;
}

}  // namespace

// sender is this object's address, which observers match against. The file is read under a
// coordinated read lock.
UserDefaults::UserDefaults(std::string suiteName) : store_(std::make_shared<Store>()) {
    store_->suite = std::move(suiteName);
    store_->path = preferencesPathFor(store_->suite);
    store_->sender = this;
    std::lock_guard lock(store_->mutex);
    Status s = FileCoordinator().coordinateReading(store_->path, [&](const std::string& path) {
        store_->values = readPreferences(path);
    });
    // If coordination fails, the file is still read directly, so the stored values load anyway.
    if (!s) store_->values = readPreferences(store_->path);
}

UserDefaults::~UserDefaults() {
    bool pending;
    {
        std::lock_guard lock(store_->mutex);
        // The timer is cancelled so it cannot run alongside the final synchronize below.
        store_->flush.cancel();
        pending = !store_->dirty.empty();
    }
    // Nothing written here is lost with the instance.
    if (pending) store_->synchronize();
}

// The map key is the resolved path. After the sandbox root changes, standard() returns a different
// instance, and earlier instances stay in the map.
UserDefaults& UserDefaults::standard() {
    std::string path = preferencesPathFor("");
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    auto& slot = s.byPath[path];
    if (!slot) slot = std::make_shared<UserDefaults>("");
    return *slot;
}

// Every name that resolves to one path gets the same shared_ptr; for example, "" and the standard
// suite's name share one instance.
std::shared_ptr<UserDefaults> UserDefaults::suite(const std::string& name) {
    std::string path = preferencesPathFor(name);
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    auto& slot = s.byPath[path];
    if (!slot) slot = std::make_shared<UserDefaults>(name);
    return slot;
}

const std::string& UserDefaults::suiteName() const { return store_->suite; }
const std::string& UserDefaults::filePath() const { return store_->path; }

void UserDefaults::registerDefaults(const Dictionary& defaults) {
    std::lock_guard lock(registrationMutex());
    // Each key replaces any earlier registration, and keys not mentioned stay registered.
    for (const auto& [key, value] : defaults) registration().set(key, value);
}

Dictionary UserDefaults::registeredDefaults() {
    std::lock_guard lock(registrationMutex());
    return registration();
}

void UserDefaults::clearRegisteredDefaults() {
    std::lock_guard lock(registrationMutex());
    registration().clear();
}

// The store lock is released before the registration lock is taken, so this method never holds
// both at once.
Value UserDefaults::objectForKey(std::string_view key) const {
    {
        std::lock_guard lock(store_->mutex);
        if (const Value* v = store_->values.find(key)) return *v;
    }
    std::lock_guard lock(registrationMutex());
    if (const Value* v = registration().find(key)) return *v;
    return Value();
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    Value v = objectForKey(key);
    if (v.isString()) return v.string();
    // A number yields its stringValue text; for example, 42 gives "42".
    if (v.isNumber()) return v.stringValue();
    return std::nullopt;
}

int64_t UserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).integerValue(); }
double UserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).doubleValue(); }
float UserDefaults::floatForKey(std::string_view key) const {
    return static_cast<float>(objectForKey(key).doubleValue());
}
bool UserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).boolValue(); }

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
    Value v = objectForKey(key);
    if (v.isData()) return v.data();
    return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
    Value v = objectForKey(key);
    if (v.isArray()) return v.array();
    return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
    Value v = objectForKey(key);
    if (v.isDictionary()) return v.dictionary();
    return std::nullopt;
}

void UserDefaults::setObject(std::string_view key, const Value& value) {
    // A null Value becomes a removal, so setObject(k, Value()) behaves like removeObject(k).
    if (value.isNull()) {
        setValues({}, {std::string(key)});
        return;
    }
    Dictionary one;
    one.set(std::string(key), value);
    setValues(one, {});
}

void UserDefaults::setValues(const Dictionary& values, const std::vector<std::string>& keysToRemove) {
    for (const auto& [key, value] : values) {
        // The whole batch is checked before anything is stored. One empty key or bad value returns
        // with nothing changed.
        if (key.empty()) {
            log(LogLevel::Warning, "UserDefaults: refusing to store a value under an empty key");
            return;
        }
        // Only what the file can hold: checked now, so that one bad value can never block
        // every later write of the suite.
        Dictionary probe;
        probe.set(key, value);
        // Serializing a one-entry dictionary tests this value alone. For example, an array holding
        // a null fails here.
        if (auto bytes = plist::serialize(Value(std::move(probe)), plist::Format::Binary); !bytes) {
            log(LogLevel::Warning, "UserDefaults: refusing to store a value that is not a property list under \"" +
                                       key + "\": " + bytes.error().localizedDescription());
            return;
        }
    }
    bool changed = false;
    {
        std::lock_guard lock(store_->mutex);
        for (const auto& [key, value] : values) {
            const Value* old = store_->values.find(key);
            // Equality alone is not enough: 1 and true can compare equal, so a different kind is
            // stored as a change.
            if (old && *old == value && old->kind() == value.kind()) continue;
            store_->values.set(key, value);
            store_->dirty.insert(key);
            changed = true;
        }
        bool removing = false;
        for (const auto& key : keysToRemove) {
            // Empty keys in the removal list are skipped silently rather than refused.
            if (key.empty()) continue;
            // Marked even when absent here: another process may have stored it meanwhile.
            store_->dirty.insert(key);
            removing = true;
            if (store_->values.remove(key)) changed = true;
        }
        // A removal schedules a flush even when the key was absent here, but only a real change
        // posts a notification.
        if (changed || removing) store_->scheduleFlush();
    }
    if (changed) store_->notifyChanged();
}

Dictionary UserDefaults::persistentDomain() const {
    std::lock_guard lock(store_->mutex);
    return store_->values;
}

std::vector<std::string> UserDefaults::keys() const {
    std::lock_guard lock(store_->mutex);
    return store_->values.keys();
}

Dictionary UserDefaults::dictionaryRepresentation() const {
    // Registered defaults are copied first and then overwritten by stored values, so a stored key
    // wins.
    Dictionary out = registeredDefaults();
    std::lock_guard lock(store_->mutex);
    for (const auto& [key, value] : store_->values) out.set(key, value);
    return out;
}

bool UserDefaults::synchronize() { return store_->synchronize(); }

// dirty can remain after a failed write even though no timer is set, so this can be true without a
// scheduled flush.
bool UserDefaults::hasPendingFlush() const {
    std::lock_guard lock(store_->mutex);
    return !store_->dirty.empty();
}

}  // namespace fnd
