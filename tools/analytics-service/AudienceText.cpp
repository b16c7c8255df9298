/*
 * Turns the audience lines of a text configuration into audience messages. readLine takes one
 * keyword line at a time: an "audience" line opens a new entry, and later event_filter, param and
 * property_filter lines attach to the most recent entry, so an audience line must come first. A
 * match such as "not:case:begins:abc" is parsed into either a string or a number filter plus a
 * complement flag, then wrapped in a Filter. audiences() builds the messages from the stored text
 * entries only when called, leaving out empty arrays and flags that are false.
 */
#include "tools/analytics-service/AudienceText.h"

#include <charconv>

#include "analytics/messages/VZAPBAudience.h"
#include "analytics/messages/VZAPBEventFilter.h"
#include "analytics/messages/VZAPBNumberFilter.h"
#include "analytics/messages/VZAPBPropertyFilter.h"
#include "analytics/messages/VZAPBStringFilter.h"

namespace analytics_service {

namespace {

// The parts of one match before they become messages.
struct AudienceTextMatch {
    // On success exactly one of string and number is set; complement comes from a "not:" prefix.
    std::optional<VZAPBStringFilter> string;
    std::optional<VZAPBNumberFilter> number;
    bool complement = false;
};

// Always returns false so callers can return it directly; problem may be null, and then the reason
// is dropped.
bool AudienceTextFail(std::string* problem, const std::string& why) {
    if (problem) *problem = why;
    return false;
}

// Accepts only a whole decimal int: "12" gives 12, "-3" gives -3, while "12a", "" or a value
// outside int give nothing.
std::optional<int> AudienceTextInt(const std::string& text) {
    int value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// Splits on every comma and keeps empty pieces: "a,,b" gives {"a","","b"}, "x," gives {"x",""} and
// "" gives {""}, so the result is never empty.
std::vector<std::string> AudienceTextSplit(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

// Prefixes may come in any order and may repeat; "not:float:gt:5" sets complement and asFloat and
// leaves "gt:5". "case:" on a number match and "float:" on a string match are accepted and
// ignored.
bool AudienceTextReadMatch(const std::string& text, AudienceTextMatch& out, std::string* problem) {
    namespace SF = VZAPBSlot::StringFilter;
    namespace NF = VZAPBSlot::NumberFilter;
    std::string rest = text;
    bool caseSensitive = false, asFloat = false;
    for (;;) {
        if (rest.rfind("not:", 0) == 0) {
            out.complement = true;
        } else if (rest.rfind("case:", 0) == 0) {
            caseSensitive = true;
        } else if (rest.rfind("float:", 0) == 0) {
            asFloat = true;
        } else {
            break;
        }
        // Erases up to and including the first colon, which is the prefix's own colon because the
        // prefix matched at position 0.
        rest.erase(0, rest.find(':') + 1);
    }
    // Only the first colon splits, so "exact:a:b" gives kind "exact" and value "a:b"; "not:" alone
    // leaves no colon and fails here.
    const size_t colon = rest.find(':');
    if (colon == std::string::npos) return AudienceTextFail(problem, "a match needs KIND:VALUE: " + text);
    const std::string kind = rest.substr(0, colon), value = rest.substr(colon + 1);
    // The paired numbers are written unchanged into the match-type and comparison-type fields.
    static const std::pair<const char*, int> kStringKinds[] = {{"regexp", 1},  {"begins", 2}, {"ends", 3},
                                                               {"partial", 4}, {"exact", 5},  {"in", 6}};
    static const std::pair<const char*, int> kNumberKinds[] = {
        {"lt", 1}, {"gt", 2}, {"eq", 3}, {"between", 4}};
    for (const auto& [name, type] : kStringKinds) {
        if (kind != name) continue;
        VZAPBStringFilter filter;
        NanoSetInt32(&filter, SF::kMatchType, type);
        // "in:x,y" becomes an expression list of "x" and "y"; every other string kind stores the
        // whole value as one expression.
        if (type == 6) {
            NanoObjectArray list;
            for (auto& entry : AudienceTextSplit(value))
                list.emplace_back(std::in_place_type<fnd::Value>, entry);
            NanoSetArray(&filter, SF::kExpressionList, list);
        } else {
            NanoSetString(&filter, SF::kExpression, fnd::Value(value));
        }
        // The case-sensitive field is only set when requested, otherwise it stays absent.
        if (caseSensitive) NanoSetBool(&filter, SF::kCaseSensitive, true);
        out.string = std::move(filter);
        return true;
    }
    for (const auto& [name, type] : kNumberKinds) {
        if (kind != name) continue;
        VZAPBNumberFilter filter;
        NanoSetInt32(&filter, NF::kComparisonType, type);
        // "between:1,5" gives min "1" and max "5"; "between:1" or "between:1,2,3" fail. Bounds
        // stay text and are not checked to be numbers.
        if (type == 4) {
            auto bounds = AudienceTextSplit(value);
            if (bounds.size() != 2) return AudienceTextFail(problem, "between needs MIN,MAX: " + text);
            NanoSetString(&filter, NF::kMinComparisonValue, fnd::Value(bounds[0]));
            NanoSetString(&filter, NF::kMaxComparisonValue, fnd::Value(bounds[1]));
        } else {
            NanoSetString(&filter, NF::kComparisonValue, fnd::Value(value));
        }
        if (asFloat) NanoSetBool(&filter, NF::kMatchAsFloat, true);
        out.number = std::move(filter);
        return true;
    }
    // A kind that is in neither table, such as "le", fails here.
    return AudienceTextFail(problem, "unknown match kind " + kind);
}

// dynamic=1, sequence=1, session_scoped=1 (and, where `count` is given, count=MATCH).
bool AudienceTextReadOptions(std::istringstream& words, bool& dynamic, bool& sequence, bool& sessionScoped,
                             std::optional<VZAPBNumberFilter>* count, std::string* problem) {
    // Reads every remaining word of the line; each must be KEY=VALUE.
    std::string option;
    while (words >> option) {
        const size_t eq = option.find('=');
        if (eq == std::string::npos) return AudienceTextFail(problem, "filter option without '=': " + option);
        const std::string key = option.substr(0, eq), value = option.substr(eq + 1);
        // count is only taken when a count slot is given; for property filters it falls through to
        // the flag lookup and fails as an unknown option.
        if (key == "count" && count) {
            AudienceTextMatch match;
            if (!AudienceTextReadMatch(value, match, problem)) return false;
            // count must be a number comparison without "not:", e.g. "count=gt:3".
            if (!match.number || match.complement)
                return AudienceTextFail(problem, "count needs a number match: " + value);
            *count = std::move(match.number);
            continue;
        }
        bool* flag = key == "dynamic"          ? &dynamic
                     : key == "sequence"       ? &sequence
                     : key == "session_scoped" ? &sessionScoped
                                               : nullptr;
        // Any value other than "1" clears the flag, so "dynamic=0" and "dynamic=yes" both leave it
        // false; a repeated key keeps its last value.
        if (!flag) return AudienceTextFail(problem, "unknown filter option " + key);
        *flag = value == "1";
    }
    return true;
}

// Copies the message into a shared pointer, the element form the arrays built here are filled
// with.
template <class Message>
std::shared_ptr<NANOMessageBase> AudienceTextShared(const Message& message) {
    return std::make_shared<Message>(message);
}

}  // namespace

// Builds the filter without a parameter name; readLine adds the name for param lines.
std::optional<VZAPBFilter> filterFromText(const std::string& match, std::string* problem) {
    namespace FL = VZAPBSlot::Filter;
    AudienceTextMatch parts;
    if (!AudienceTextReadMatch(match, parts, problem)) return std::nullopt;
    VZAPBFilter filter;
    if (parts.string) NanoSetMessage(&filter, FL::kStringFilter, &*parts.string);
    if (parts.number) NanoSetMessage(&filter, FL::kNumberFilter, &*parts.number);
    if (parts.complement) NanoSetBool(&filter, FL::kComplement, true);
    return filter;
}

bool AudienceText::isKeyword(const std::string& keyword) {
    return keyword == "audience" || keyword == "event_filter" || keyword == "param" ||
           keyword == "property_filter";
}

// Each entry is pushed only after all its words are read, so a failing line leaves the stored
// audiences unchanged. Any keyword other than audience, event_filter and param is read as
// property_filter, so callers check isKeyword first.
bool AudienceText::readLine(const std::string& keyword, std::istringstream& words, std::string* problem) {
    std::string idText, name, match;
    if (keyword == "audience") {
        if (!(words >> idText)) return AudienceTextFail(problem, "audience needs an ID");
        auto id = AudienceTextInt(idText);
        if (!id) return AudienceTextFail(problem, "audience ID is not a number: " + idText);
        // Duplicate audience IDs are not rejected; each line makes its own entry.
        audiences_.push_back({*id, {}, {}});
        return true;
    }
    // Every filter line attaches to the last audience read.
    if (audiences_.empty()) return AudienceTextFail(problem, keyword + " before any audience");
    AudienceEntry& audience = audiences_.back();
    if (keyword == "event_filter") {
        if (!(words >> idText >> name))
            return AudienceTextFail(problem, "event_filter needs an ID and an event");
        auto id = AudienceTextInt(idText);
        if (!id) return AudienceTextFail(problem, "filter ID is not a number: " + idText);
        EventFilterText filter;
        filter.id = *id;
        filter.eventName = name;
        if (!AudienceTextReadOptions(words, filter.dynamic, filter.sequence, filter.sessionScoped,
                                     &filter.count, problem))
            return false;
        audience.events.push_back(std::move(filter));
        return true;
    }
    if (keyword == "param") {
        if (!(words >> idText >> name >> match))
            return AudienceTextFail(problem, "param needs an event filter ID, a name and a match");
        auto id = AudienceTextInt(idText);
        // Looks only among the current audience's event filters; if several share the ID the last
        // one wins, and a non-numeric ID finds no owner and gets the same error.
        EventFilterText* owner = nullptr;
        for (auto& filter : audience.events)
            if (id && filter.id == *id) owner = &filter;
        if (!owner)
            return AudienceTextFail(problem, "param names no event filter of this audience: " + idText);
        auto filter = filterFromText(match, problem);
        if (!filter) return false;
        // The parameter name lives on the Filter itself, which is why param lines reuse
        // filterFromText and then add it.
        NanoSetString(&*filter, VZAPBSlot::Filter::kParamName, fnd::Value(name));
        owner->parameters.push_back(std::move(*filter));
        return true;
    }
    // property_filter
    if (!(words >> idText >> name >> match))
        return AudienceTextFail(problem, "property_filter needs an ID, a property and a match");
    auto id = AudienceTextInt(idText);
    if (!id) return AudienceTextFail(problem, "filter ID is not a number: " + idText);
    auto filter = filterFromText(match, problem);
    if (!filter) return false;
    PropertyFilterText property;
    property.id = *id;
    property.propertyName = name;
    property.filter = std::move(*filter);
    if (!AudienceTextReadOptions(words, property.dynamic, property.sequence, property.sessionScoped, nullptr,
                                 problem))
        return false;
    audience.properties.push_back(std::move(property));
    return true;
}

// Builds fresh messages on each call, audiences and filters in the order their lines were read,
// parameters in the order of their param lines.
NanoObjectArray AudienceText::audiences() const {
    namespace AU = VZAPBSlot::Audience;
    namespace EF = VZAPBSlot::EventFilter;
    namespace PF = VZAPBSlot::PropertyFilter;
    NanoObjectArray out;
    for (const auto& entry : audiences_) {
        VZAPBAudience audience;
        NanoSetInt32(&audience, AU::kAudienceId, entry.id);
        NanoObjectArray events, properties;
        for (const auto& text : entry.events) {
            VZAPBEventFilter filter;
            NanoSetInt32(&filter, EF::kFilterId, text.id);
            NanoSetString(&filter, EF::kEventName, fnd::Value(text.eventName));
            NanoObjectArray parameters;
            for (const auto& parameter : text.parameters)
                parameters.emplace_back(AudienceTextShared(parameter));
            // Arrays are only set when non-empty, so an audience or filter without children has
            // the field absent rather than empty.
            if (!parameters.empty()) NanoSetArray(&filter, EF::kFilters, parameters);
            if (text.count) NanoSetMessage(&filter, EF::kEventCountFilter, &*text.count);
            if (text.dynamic) NanoSetBool(&filter, EF::kDynamic, true);
            if (text.sequence) NanoSetBool(&filter, EF::kSequence, true);
            if (text.sessionScoped) NanoSetBool(&filter, EF::kSessionScoped, true);
            events.emplace_back(AudienceTextShared(filter));
        }
        for (const auto& text : entry.properties) {
            VZAPBPropertyFilter filter;
            NanoSetInt32(&filter, PF::kFilterId, text.id);
            NanoSetString(&filter, PF::kPropertyName, fnd::Value(text.propertyName));
            // Unlike event filters, a property filter always carries its match filter, since its
            // line cannot be read without one.
            NanoSetMessage(&filter, PF::kFilter, &text.filter);
            if (text.dynamic) NanoSetBool(&filter, PF::kDynamic, true);
            if (text.sequence) NanoSetBool(&filter, PF::kSequence, true);
            if (text.sessionScoped) NanoSetBool(&filter, PF::kSessionScoped, true);
            properties.emplace_back(AudienceTextShared(filter));
        }
        if (!events.empty()) NanoSetArray(&audience, AU::kEventFilters, events);
        if (!properties.empty()) NanoSetArray(&audience, AU::kPropertyFilters, properties);
        out.emplace_back(AudienceTextShared(audience));
    }
    return out;
}

}  // namespace analytics_service
