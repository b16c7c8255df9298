/*
 * Replaces and reads method implementations. swizzleClass's check-and-replace and
 * currentImplementationForClass's lookup run synchronously on one serial queue, so they never
 * interleave with each other. selectorExistsInClass looks up directly, off the queue.
 */
#include "ruzoduve/utilities/VDUSwizzler.h"

#include "platform/dispatch/Queue.h"

namespace {

template <typename F>
auto onSwizzleQueue(F&& fn) {
    // Blocks the caller until fn has run on the queue and returns fn's result.
    return VDUSwizzler::queue().sync(std::forward<F>(fn));
}

// Chooses class-method or instance-method lookup from the flag. A null result means the selector
// is absent.
rt::Imp lookUpMethod(rt::Class* cls, std::string_view selector, bool isClassSelector) {
    return isClassSelector ? rt::classMethodImplementation(cls, selector)
                           : rt::methodImplementation(cls, selector);
}

}  // namespace

bool VDUSwizzler::swizzleClass(rt::Class* cls, std::string_view selector, bool isClassSelector,
                               rt::Imp block) {
    // A null class, empty selector or null replacement is refused before the queue is touched.
    if (!cls || selector.empty() || !block) return false;
    return onSwizzleQueue([&] {
        // Without a method there is no signature to keep.
        if (!lookUpMethod(cls, selector, isClassSelector)) return false;
        return isClassSelector ? rt::replaceClassMethod(cls, selector, block)
                               : rt::replaceMethod(cls, selector, block);
    });
}

rt::Imp VDUSwizzler::currentImplementationForClass(rt::Class* cls, std::string_view selector,
                                                   bool isClassSelector) {
    if (!cls || selector.empty()) return nullptr;
    return onSwizzleQueue([&] { return lookUpMethod(cls, selector, isClassSelector); });
}

bool VDUSwizzler::selectorExistsInClass(std::string_view selector, rt::Class* cls, bool isClassSelector) {
    if (!cls || selector.empty()) return false;
    return lookUpMethod(cls, selector, isClassSelector) != nullptr;
}

const dispatch::Queue& VDUSwizzler::queue() {
    // Created on the first call and never destroyed, so every caller shares the same queue.
    static const dispatch::Queue& queue =
        *new dispatch::Queue(dispatch::Queue::serial("com.vodade.VDUSwizzler"));
    return queue;
}
