#pragma once
// VZALifetimeValueRecorder — per currency, a user property "_ltv_<CURRENCY>" (origin
// "auto") holding the sum of all purchase values in micros; refunds count negative. At most
// "measurement.lifetimevalue.max_currency_tracked" currencies (default 4) are kept: a new one
// beyond the limit pushes out the one set longest ago.
//
// Called inside the event's write transaction on the worker queue; false rolls it back.

class VZADatabase;
class VZAEvent;

class VZALifetimeValueRecorder {
  public:
    // "_iap", or an e-commerce purchase event.
    static bool isPurchaseEvent(const VZAEvent& event);
    // "ecommerce_purchase", "purchase" or "refund".
    static bool isEcommercePurchaseEvent(const VZAEvent& event);
    // False only when the amount or the new sum is out of the 64-bit range (22002) or the
    // database work failed; an event
    // without a usable currency or value records nothing and answers true.
    static bool recordLifetimeValueToDatabase(VZADatabase& database, const VZAEvent& event);
};
