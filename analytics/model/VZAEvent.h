#pragma once
// VZAEvent — one analytics event: origin, name, timestamps (seconds since 1970) and checked
// parameters, with "_o" always holding the origin. Made on the analytics worker queue; it
// changes only through the setters below, before it is stored.
//
// What a caller may rely on:
// - make() refuses (nullopt) an origin that is neither a forwarded origin ("name+ztm")
//   nor an internal name of at most 32 characters, a public name the public rules refuse,
//   and a name that is no internal name; everything else is made, the parameters
//   normalised by the event-parameter rules (VZAEventParameterRules.h).
// - protoEvent() writes the Event message in parameter order; fromEventProto() reads it
//   back with the same parameters, "items" arrays included.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "analytics/messages/VZAPBEvent.h"
#include "analytics/model/VZAValue.h"

class VZAEvent {
  public:
    static std::optional<VZAEvent> make(std::string origin, bool isPublic, std::string name, double timestamp,
                                        double previousTimestamp, const VZAParameters& parameters);
    // 15000 skips an unnamed parameter; 15001 refuses an "_o" that is not a string.
    static std::optional<VZAEvent> fromEventProto(const VZAPBEvent& proto);

    std::unique_ptr<VZAPBEvent> protoEvent() const;

    // New events of the same origin and name, checked by the internal rules again.
    std::optional<VZAEvent> copyWithParameters(const VZAParameters& parameters) const;
    std::optional<VZAEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
    std::optional<VZAEvent> copy() const;

    // Conversions, "ad_impression" and "_ai" check their value and currency.
    bool shouldValidateParams() const;
    bool isConversion() const;
    void setConversion(bool conversion);
    bool isRealtime() const;
    void setRealtime(bool realtime);
    bool isDebug() const;
    void setDebug(bool debug);
    // Default event parameters go under the event's own (the event's values win).
    void applyParameters(const VZAParameters& defaults);
    // The current screen ("_si", "_sc", "_sn"); true when they were added.
    bool addScreenParameters(const VZAParameters& screen);

    const std::string& origin() const { return origin_; }
    const std::string& name() const { return name_; }
    double timestamp() const { return timestamp_; }
    double previousTimestamp() const { return previousTimestamp_; }
    const VZAParameters& parameters() const { return parameters_; }

  private:
    VZAEvent() = default;
    bool flag(std::string_view parameter) const;
    void setFlag(std::string_view parameter, bool on);

    std::string origin_;
    std::string name_;
    double timestamp_ = 0;
    double previousTimestamp_ = 0;
    VZAParameters parameters_;
};
