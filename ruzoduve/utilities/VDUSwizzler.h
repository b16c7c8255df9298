#pragma once
// VDUSwizzler — replaces the implementation of a class's instance or class-side method
// with a block, keeping the method's signature, one replacement at a time on the serial
// queue "com.vodade.VDUSwizzler"; and answers the implementation a class runs now, so a
// hook can keep the previous one and call it.
//
// What a caller may rely on:
// - A block receives the receiver first, then the method's arguments (class-side blocks
//   only the arguments), and must have the method's signature; another one is refused.
// - Swizzling a method the class only inherits adds the block to that class; the
//   superclass keeps its own. A selector the class neither defines nor inherits has no
//   signature to keep: nothing changes.
// - Replacements and look-ups run synchronously on the queue: concurrent swizzles of one
//   method apply one after the other, and a look-up never sees half of one. Calling them
//   from a block running on that queue is a programming error.
// - A null class or empty selector answers at once without touching the queue.

#include <functional>
#include <string_view>

#include "platform/dispatch/Queue.h"
#include "platform/runtime/Runtime.h"

class VDUSwizzler {
  public:
    // Replaces the method; true when it was replaced.
    static bool swizzleClass(rt::Class* cls, std::string_view selector, bool isClassSelector, rt::Imp block);
    template <typename Sig>
    static bool swizzleClass(rt::Class* cls, std::string_view selector, bool isClassSelector,
                             std::function<Sig> block) {
        return swizzleClass(cls, selector, isClassSelector, rt::makeImp<Sig>(std::move(block)));
    }
    // The implementation the class runs for the selector now (inherited included), or null.
    static rt::Imp currentImplementationForClass(rt::Class* cls, std::string_view selector,
                                                 bool isClassSelector);
    // Whether the class has (or inherits) the method.
    static bool selectorExistsInClass(std::string_view selector, rt::Class* cls, bool isClassSelector);

    // The serial queue replacements and look-ups run on. A block held on it keeps every
    // swizzle waiting (refusals of a null class or empty selector do not wait).
    static const dispatch::Queue& queue();
};
