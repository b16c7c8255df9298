/*
 * Registers the ProductDiscount run-time class once per process; the function-local static is
 * initialised thread-safely.
 */
#include "platform/store/Product.h"

#include "platform/runtime/Runtime.h"

namespace store {

void registerStoreClasses() {
    static const bool registered = [] {
        rt::registerClass({kProductDiscountClassName, "", {}, sizeof(ProductDiscount)});
        return true;
    }();
    (void)registered;
}

}  // namespace store
