#pragma once
// Key-value observing: the change record an observer receives, the options of an
// observation, and the token that keeps an observation alive.
//
// What a caller may rely on:
// - An observation lives as long as its token: invalidate() or dropping the last
//   reference to the token ends it. After invalidate() returns the callback is not
//   called again by any change that starts delivering afterwards (also when it is
//   called from inside the callback). A call already running on another thread is
//   not interrupted.
// - Ending an observation, and the observed object's destruction, are always safe;
//   an observation whose observed object was destroyed simply stops.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace fnd {

class Object;

enum class KeyValueChangeKind { Setting = 1, Insertion = 2, Removal = 3, Replacement = 4 };

enum class ObservingOptions : unsigned {
    None = 0,
    New = 1,      // the change carries the value after the change
    Old = 2,      // the change carries the value before the change
    Initial = 4,  // one call at once, from observe(), with the current value as new value
    Prior = 8,    // one more call before each change (isPrior set, old value only)
};
constexpr ObservingOptions operator|(ObservingOptions a, ObservingOptions b) {
    return static_cast<ObservingOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool operator&(ObservingOptions a, ObservingOptions b) {
    return (static_cast<unsigned>(a) & static_cast<unsigned>(b)) != 0;
}

struct KeyValueChange {
    KeyValueChangeKind kind = KeyValueChangeKind::Setting;
    // For a setting: the value at the key path (with Old / New). For a to-many change of
    // an array at the key path: the elements at `indexes` before (removal, replacement)
    // and after (insertion, replacement).
    Value oldValue;
    Value newValue;
    // When the key path ends at an object rather than a value (with Old / New).
    std::shared_ptr<Object> oldObject;
    std::shared_ptr<Object> newObject;
    std::vector<size_t> indexes;  // sorted indexes of a to-many change, else empty
    bool isPrior = false;         // the announcement before a change (Prior option)
    std::string keyPath;
    Object* object = nullptr;     // the observed object
};

using KeyValueCallback = std::function<void(const KeyValueChange&)>;

namespace detail {
class ObservationCore;
}

class KeyValueObservation {
public:
    explicit KeyValueObservation(std::shared_ptr<detail::ObservationCore> core);
    ~KeyValueObservation();
    KeyValueObservation(const KeyValueObservation&) = delete;
    KeyValueObservation& operator=(const KeyValueObservation&) = delete;

    void invalidate();
    bool valid() const;
    const std::string& keyPath() const;

private:
    std::shared_ptr<detail::ObservationCore> core_;
};

using ObservationToken = std::shared_ptr<KeyValueObservation>;

}  // namespace fnd
