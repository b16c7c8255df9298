#pragma once
// analytics_service::AudienceText — the audiences of a served configuration written as
// text, one item a line, each filter line belonging to the audience above it:
//   audience 7
//   event_filter 1 session_start count=gt:0 session_scoped=1
//   param 1 source exact:auto          (a parameter filter of event filter 1)
//   property_filter 2 _fot gt:0 dynamic=1
// A match is [not:][case:][float:]KIND:VALUE with KIND one of regexp, begins, ends,
// partial, exact, in (VALUE a comma-separated list), lt, gt, eq, between (VALUE "MIN,MAX");
// "not:" complements it, "case:" makes a string match case-sensitive and "float:" compares
// numbers as floating point. Filter options are dynamic=1, sequence=1, session_scoped=1
// and, for event filters, count=MATCH (a number match on the event's count).
// Nothing is checked beyond the syntax: the served audiences may be ones the library
// refuses, which is what a tester may want to try.

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBFilter.h"
#include "analytics/messages/VZAPBNumberFilter.h"

namespace analytics_service {

// One match as a Filter message (string or number part, complement); nothing when the
// text is not a match (`problem` says why).
std::optional<VZAPBFilter> filterFromText(const std::string& match, std::string* problem = nullptr);

class AudienceText {
  public:
    static bool isKeyword(const std::string& keyword);
    // Reads the rest of a line whose keyword isKeyword(); false with `problem` when it is
    // not understood.
    bool readLine(const std::string& keyword, std::istringstream& words, std::string* problem);
    // The Audience messages read so far, in order.
    NanoObjectArray audiences() const;
    bool empty() const { return audiences_.empty(); }

  private:
    struct EventFilterText {
        int id = 0;
        std::string eventName;
        std::vector<VZAPBFilter> parameters;
        std::optional<VZAPBNumberFilter> count;
        bool dynamic = false, sequence = false, sessionScoped = false;
    };
    struct PropertyFilterText {
        int id = 0;
        std::string propertyName;
        VZAPBFilter filter;
        bool dynamic = false, sequence = false, sessionScoped = false;
    };
    struct AudienceEntry {
        int id = 0;
        std::vector<EventFilterText> events;
        std::vector<PropertyFilterText> properties;
    };
    std::vector<AudienceEntry> audiences_;
};

}  // namespace analytics_service
