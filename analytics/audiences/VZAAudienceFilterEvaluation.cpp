/*
 * Evaluates audience filters from the server configuration against one event or one user property,
 * answering true, false or unknown (std::nullopt), and validates those filters.
 * VZAEvaluateEventFilter and VZAEvaluatePropertyFilter first check that the filter belongs to the
 * event or property, then pass each value to VZAEvaluateFilter, which picks the number or string
 * filter. Number filters compare integers and numeric strings as decimals and doubles as doubles;
 * string filters compare by match type. Every unknown outcome is logged to the shared monitor with
 * its own code. Regular expressions are compiled through a process-wide cache guarded by a mutex,
 * since it can be reached from several threads.
 */
#include "analytics/audiences/VZAAudienceFilterEvaluation.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "analytics/audiences/VZAAudienceComparisonValues.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/model/VZADebugNames.h"
#include "platform/foundation/CaselessText.h"
#include "platform/foundation/NumberText.h"

namespace {

namespace EF = VZAPBSlot::EventFilter;
namespace PF = VZAPBSlot::PropertyFilter;
namespace FL = VZAPBSlot::Filter;
namespace NF = VZAPBSlot::NumberFilter;
namespace SF = VZAPBSlot::StringFilter;

VZAMonitor& audienceEvalMonitor() {
    return *VZAMonitor::shared();
}

// A null message gives an empty context, so the "filter is nil" logs can still pass one.
VZALogContext audienceEvalContext(const NANOMessageBase* message) {
    if (!message) return VZALogContext();
    return VZALogContext(VZAAudienceFilterLogDescription(message));
}

VZALogContext audienceEvalValueContext(const VZAValue& value) {
    return VZALogContext(value.description());
}

// The parameter as a value: a checked VZAValue as it is; a plain object the way the intake
// would have converted it.
std::optional<VZAValue> audienceEvalParameter(const VZAParameters& parameters, std::string_view name) {
    // A missing parameter gives nullopt, which the event filter logs as 7009 and answers unknown.
    const VZAObject* object = parameters.find(name);
    if (!object) return std::nullopt;
    if (const VZAValue* value = VZAObjectValue(*object)) return *value;
    const fnd::Value& plain = VZAObjectPlain(*object);
    if (plain.isString()) return VZAValue(plain.string());
    // A double keeps its double kind and any other number becomes an integer, so the double path
    // with its finiteness check is used only for real doubles.
    if (plain.isNumber())
        return plain.kind() == fnd::Value::Kind::Double ? VZAValue(plain.doubleValue())
                                                        : VZAValue(plain.integerValue());
    // Anything else becomes an empty array, which is neither string, int64 nor double, so
    // VZAEvaluateFilter answers unknown for it.
    return VZAValue(fnd::Array{});
}

// Compiled expressions by pattern and case option. Audiences are evaluated against every
// event of a bundle, so the same few server-sent patterns are compiled over and over;
// only successful compilations are kept (a bad pattern is compiled and logged each time).
class VZAAudienceRegexCache {
  public:
    // When full, the whole map is cleared rather than one entry evicted; the next misses rebuild
    // it.
    static constexpr size_t kCapacity = 512;
    std::shared_ptr<const fnd::RegularExpression> compile(const std::string& pattern, bool caseInsensitive,
                                                          std::string* message) {
        // The case option is part of the key because the same pattern compiles differently with
        // and without it.
        auto key = std::make_pair(pattern, caseInsensitive);
        {
            std::lock_guard lock(mutex_);
            // The lock covers only the lookup; compiling happens unlocked, so two threads missing
            // at once may both compile, and the later emplace leaves the existing entry in place.
            if (auto it = entries_.find(key); it != entries_.end()) return it->second;
        }
        fnd::RegularExpression::Options options;
        options.caseInsensitive = caseInsensitive;
        auto compiled = fnd::RegularExpression::compile(pattern, options, message);
        if (compiled) {
            std::lock_guard lock(mutex_);
            if (entries_.size() >= kCapacity) entries_.clear();
            entries_.emplace(std::move(key), compiled);
        }
        return compiled;
    }

  private:
    std::mutex mutex_;
    std::map<std::pair<std::string, bool>, std::shared_ptr<const fnd::RegularExpression>> entries_;
};

VZAAudienceRegexCache& audienceEvalRegexCache() {
    // Initialized once, on the first call, as a function-local static.
    static VZAAudienceRegexCache* cache = new VZAAudienceRegexCache;  // used from any thread until exit
    return *cache;
}

}  // namespace

// Renders the class name and a hex dump of the message's serialized bytes, two digits per byte and
// capped at 256 bytes with "..." after; for example a buffer of 0x0a 0x00 gives "<0a00>" after the
// name. The message must not be null, since it is dereferenced; if it has no buffer, the angle
// brackets are left empty.
std::string VZAAudienceFilterLogDescription(const NANOMessageBase* message) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = message->className() + " <";
    if (auto bytes = message->protoBuffer()) {
        size_t shown = std::min<size_t>(bytes->size(), 256);
        for (size_t i = 0; i < shown; ++i) {
            out += kHex[(*bytes)[i] >> 4];
            out += kHex[(*bytes)[i] & 15];
        }
        if (shown < bytes->size()) out += "...";
    }
    return out + ">";
}

// Checks, in order, that filter and event name exist and that the filter names this event; then
// the count filter; then each parameter filter. The first answer that is not true is returned, so
// a false or unknown answer stops evaluation.
VZAFilterAnswer VZAEvaluateEventFilter(const VZAPBEventFilter* filter, std::string_view eventName,
                                       const VZAParameters& parameters,
                                       const VZAEventAggregates* aggregates) {
    auto& monitor = audienceEvalMonitor();
    if (!filter) {
        monitor.logWithLevel(1, 7004, "Event filter is nil. Audience filter will not be evaluated",
                             VZADebugEventName(eventName));
        return std::nullopt;
    }
    if (eventName.empty()) {
        monitor.logWithLevel(1, 7005, "Event name is nil. Audience filter will not be evaluated",
                             audienceEvalContext(filter));
        return std::nullopt;
    }
    auto filterName = NanoGetString(filter, EF::kEventName);
    if (!filterName || *filterName != eventName) {
        monitor.logWithLevel(
            1, 7006, "Event filter name does not match event name. Audience filter will not be evaluated",
            VZADebugEventName(eventName));
        return std::nullopt;
    }
    auto countFilter = NanoGetMessage<VZAPBNumberFilter>(filter, EF::kEventCountFilter);
    auto parameterFilters = NanoGetMessageArray<VZAPBFilter>(filter, EF::kFilters);
    // A filter with neither a count nor parameter filters matches every event of its name.
    if (!countFilter && parameterFilters.empty()) return true;

    if (countFilter) {
        // The aggregates must belong to this same event, or the count would be another event's.
        if (!aggregates || aggregates->name() != eventName) {
            monitor.logWithLevel(
                1, 7007,
                "Event aggregates name does not match event name. Audience filter will not be evaluated",
                aggregates ? VZALogContext(VZADebugEventName(aggregates->name())) : VZALogContext(),
                VZADebugEventName(eventName), audienceEvalContext(filter));
            return std::nullopt;
        }
        // A session-scoped filter compares the count for the current session; otherwise the
        // lifetime count is used.
        int64_t count = NanoGetBool(filter, EF::kSessionScoped) ? aggregates->currentSessionCount()
                                                                : aggregates->lifetimeCount();
        auto answer = VZAEvaluateNumberFilterWithInt64(countFilter.get(), count);
        if (answer != true) return answer;
    }

    for (const auto& parameterFilter : parameterFilters) {
        auto parameterName = NanoGetString(parameterFilter.get(), FL::kParamName);
        if (!parameterName) {
            monitor.logWithLevel(
                1, 7008, "Event filter does not have parameter name. Audience filter will not be evaluated",
                VZADebugEventName(eventName), audienceEvalContext(filter));
            return std::nullopt;
        }
        auto value = audienceEvalParameter(parameters, *parameterName);
        if (!value) {
            monitor.logWithLevel(
                3, 7009,
                "Event does not have parameter required by filter. Audience filter will not be evaluated",
                VZADebugEventName(eventName), VZADebugParameters(parameters),
                audienceEvalContext(parameterFilter.get()));
            return std::nullopt;
        }
        // A string parameter must meet a string filter; a decimal string paired only with a number
        // filter is answered unknown here and never reaches the decimal parsing in
        // VZAEvaluateFilter, which property values do reach.
        if (value->isString() && !NanoHasField(parameterFilter.get(), FL::kStringFilter)) {
            monitor.logWithLevel(
                3, 7010,
                "Event param is a string and the filter does not have a string filter. Audience "
                "filter will not be evaluated. Event name, event params, filter",
                VZADebugEventName(eventName), VZADebugParameters(parameters),
                audienceEvalContext(parameterFilter.get()));
            return std::nullopt;
        }
        auto answer = VZAEvaluateFilter(parameterFilter.get(), *value);
        if (answer != true) return answer;
    }
    return true;
}

// When both kinds are present the number filter is used. A known answer is inverted when the
// filter is a complement.
VZAFilterAnswer VZAEvaluateFilter(const VZAPBFilter* filter, const VZAValue& value) {
    auto& monitor = audienceEvalMonitor();
    auto numberFilter = filter ? NanoGetMessage<VZAPBNumberFilter>(filter, FL::kNumberFilter) : nullptr;
    auto stringFilter = filter ? NanoGetMessage<VZAPBStringFilter>(filter, FL::kStringFilter) : nullptr;
    if (!numberFilter && !stringFilter) {
        monitor.logWithLevel(
            1, 7000, "Filter has neither a number nor string filter. Audience filter will not be evaluated",
            audienceEvalValueContext(value), audienceEvalContext(filter));
        return std::nullopt;
    }
    VZAFilterAnswer answer;
    if (numberFilter) {
        if (value.isString()) {
            // Only strings that pass VZAIsDecimalString are compared as numbers; for example
            // "12.5" is compared as a decimal against the filter's values.
            if (!VZAIsDecimalString(value.stringValue())) {
                monitor.logWithLevel(3, 7001,
                                     "String value is not a numeric value. Audience filter will not be "
                                     "evaluated. Value, filter",
                                     audienceEvalValueContext(value), audienceEvalContext(filter));
                return std::nullopt;
            }
            auto decimal = VZADecimalNumberFromString(value.stringValue());
            if (!decimal) return std::nullopt;
            answer = VZAEvaluateNumberFilterWithDecimal(numberFilter.get(), *decimal);
        } else if (value.isDouble()) {
            // NaN and infinities are answered unknown rather than compared.
            if (!std::isfinite(value.doubleValue())) {
                monitor.logWithLevel(
                    3, 7002, "Value is not within double range. Audience filter will not be evaluated",
                    audienceEvalValueContext(value), audienceEvalContext(filter));
                return std::nullopt;
            }
            answer = VZAEvaluateNumberFilterWithDouble(numberFilter.get(), value.doubleValue());
        } else if (value.isInt64()) {
            answer = VZAEvaluateNumberFilterWithInt64(numberFilter.get(), value.int64Value());
        } else {
            // A value of any other kind is answered unknown without a log.
            return std::nullopt;
        }
    } else {
        if (!value.isString()) {
            monitor.logWithLevel(3, 7003, "Value is not a string. Audience filter will not be evaluated",
                                 audienceEvalValueContext(value), audienceEvalContext(filter));
            return std::nullopt;
        }
        answer = VZAEvaluateStringFilter(stringFilter.get(), &value.stringValue());
    }
    // Complement flips only a known answer: false becomes true, but unknown stays unknown.
    if (answer && NanoGetBool(filter, FL::kComplement)) answer = !*answer;
    return answer;
}

VZAFilterAnswer VZAEvaluatePropertyFilter(const VZAPBPropertyFilter* filter,
                                          const VZAUserAttribute* property) {
    auto& monitor = audienceEvalMonitor();
    if (!filter) {
        monitor.logWithLevel(
            1, 7011, "Property filter is nil. Audience filter will not be evaluated",
            property ? VZALogContext(VZADebugUserPropertyName(property->name())) : VZALogContext());
        return std::nullopt;
    }
    if (!property) {
        monitor.logWithLevel(1, 7012, "User property is nil. Audience filter will not be evaluated",
                             audienceEvalContext(filter));
        return std::nullopt;
    }
    auto name = NanoGetString(filter, PF::kPropertyName);
    if (!name || *name != property->name()) {
        monitor.logWithLevel(
            1, 7013,
            "User property name does not match property filter name. Audience filter will not be evaluated",
            VZADebugUserPropertyName(property->name()), audienceEvalContext(filter));
        return std::nullopt;
    }
    auto condition = NanoGetMessage<VZAPBFilter>(filter, PF::kFilter);
    if (!condition) {
        monitor.logWithLevel(1, 7014,
                             "Property filter does not have filter. Audience filter will not be evaluated",
                             VZADebugUserPropertyName(property->name()), audienceEvalContext(filter));
        return std::nullopt;
    }
    const VZAValue& value = property->value();
    // Only string, int64 and double properties are evaluated; any other kind is logged as 7015 and
    // answered unknown.
    if (!value.isString() && !value.isInt64() && !value.isDouble()) {
        monitor.logWithLevel(
            1, 7015, "Unknown user property type. Audience filter will not be evaluated. Property Name",
            VZADebugUserPropertyName(property->name()));
        return std::nullopt;
    }
    return VZAEvaluateFilter(condition.get(), value);
}

// Checks only that the comparison type is set and that the texts it needs pass VZAIsDecimalString:
// one value for less, greater and equal, and both bounds for between, where each missing bound is
// logged on its own before false is returned.
bool VZAValidateNumberFilter(const VZAPBNumberFilter* filter) {
    auto& monitor = audienceEvalMonitor();
    if (!filter || !NanoHasField(filter, NF::kComparisonType)) {
        monitor.logWithLevel(1, 8006, "Number filter has no comparison type", audienceEvalContext(filter));
        return false;
    }
    // A missing field counts as invalid, just like text that is not decimal.
    auto decimalField = [&](int slot) {
        auto text = NanoGetString(filter, slot);
        return text && VZAIsDecimalString(*text);
    };
    switch (NanoGetInt32(filter, NF::kComparisonType)) {
        case VZANumberFilterComparisonTypeLessThan:
        case VZANumberFilterComparisonTypeGreaterThan:
        case VZANumberFilterComparisonTypeEqual:
            if (decimalField(NF::kComparisonValue)) return true;
            monitor.logWithLevel(1, 8008, "Numeric filter does not have a valid comparison value. Filter",
                                 audienceEvalContext(filter));
            return false;
        case VZANumberFilterComparisonTypeBetween: {
            bool good = true;
            if (!decimalField(NF::kMinComparisonValue)) {
                monitor.logWithLevel(1, 8009,
                                     "Numeric filter does not have a valid min comparison value. Filter",
                                     audienceEvalContext(filter));
                good = false;
            }
            if (!decimalField(NF::kMaxComparisonValue)) {
                monitor.logWithLevel(1, 8010,
                                     "Numeric filter does not have a valid max comparison value. Filter",
                                     audienceEvalContext(filter));
                good = false;
            }
            return good;
        }
        case VZANumberFilterComparisonTypeUnknown:
            monitor.logWithLevel(1, 8007, "Number filter has unknown comparison type",
                                 audienceEvalContext(filter));
            return false;
        // Any value outside the known comparison types ends up here.
        default:
            monitor.logWithLevel(1, 8011, "Number filter has a real unknown comparison type",
                                 audienceEvalContext(filter));
            return false;
    }
}

// Validates the filter on every call, then parses the comparison texts as decimals into
// VZAAudienceComparisonValues; for between, the maximum is parsed only if the minimum parsed.
VZAFilterAnswer VZAEvaluateNumberFilterWithDecimal(const VZAPBNumberFilter* filter,
                                                   const VZADecimalNumber& value) {
    if (!VZAValidateNumberFilter(filter)) return std::nullopt;
    auto& monitor = audienceEvalMonitor();
    auto type = NanoGetInt32(filter, NF::kComparisonType);
    VZAAudienceComparisonValues values;
    auto parse = [&](int slot) -> std::optional<VZADecimalNumber> {
        auto text = NanoGetString(filter, slot);
        return text ? VZADecimalNumberFromString(*text) : std::nullopt;
    };
    if (type == VZANumberFilterComparisonTypeBetween) {
        auto minimum = parse(NF::kMinComparisonValue);
        if (!minimum) {
            monitor.logWithLevel(1, 8004, "Number filter min comparison value is not a number",
                                 audienceEvalContext(filter));
            values.setValid(false);
        } else {
            auto maximum = parse(NF::kMaxComparisonValue);
            if (!maximum) {
                monitor.logWithLevel(1, 8005, "Number filter max comparison value is not a number",
                                     audienceEvalContext(filter));
                values.setValid(false);
            } else {
                values.setMinComparisonValue(minimum);
                values.setMaxComparisonValue(maximum);
            }
        }
    } else {
        auto comparison = parse(NF::kComparisonValue);
        if (!comparison) {
            monitor.logWithLevel(1, 8002, "Number filter comparison value is not a number",
                                 audienceEvalContext(filter));
            values.setValid(false);
        } else {
            values.setComparisonValue(comparison);
        }
    }
    if (!values.isValid()) {
        monitor.logWithLevel(1, 8015,
                             "Parsed decimal number comparison values are not valid. Audience filter will "
                             "not be evaluated. Filter",
                             audienceEvalContext(filter));
        return std::nullopt;
    }
    switch (type) {
        case VZANumberFilterComparisonTypeLessThan:
            return value < *values.comparisonValue();
        case VZANumberFilterComparisonTypeGreaterThan:
            return value > *values.comparisonValue();
        case VZANumberFilterComparisonTypeEqual:
            return value == *values.comparisonValue();
        default:
            // Validation has already rejected every other type, so the default case is between,
            // and both bounds are inclusive: between "1" and "5" matches 5.
            return value >= *values.minComparisonValue() && value <= *values.maxComparisonValue();
    }
}

// The integer is converted to a decimal, so integer values and decimal strings are compared by the
// same code.
VZAFilterAnswer VZAEvaluateNumberFilterWithInt64(const VZAPBNumberFilter* filter, int64_t value) {
    return VZAEvaluateNumberFilterWithDecimal(filter, VZADecimalNumber::fromInt64(value));
}

// Validates the filter as decimal text, then re-parses the comparison texts as doubles with
// fnd::parsePlainDouble; a text that fails that parse is logged as 8012 and answered unknown.
VZAFilterAnswer VZAEvaluateNumberFilterWithDouble(const VZAPBNumberFilter* filter, double x) {
    if (!VZAValidateNumberFilter(filter)) return std::nullopt;
    auto parse = [&](int slot) -> std::optional<double> {
        auto text = NanoGetString(filter, slot);
        return text ? fnd::parsePlainDouble(*text) : std::nullopt;
    };
    auto type = NanoGetInt32(filter, NF::kComparisonType);
    std::optional<double> c, minimum, maximum;
    bool parsed;
    if (type == VZANumberFilterComparisonTypeBetween) {
        minimum = parse(NF::kMinComparisonValue);
        maximum = parse(NF::kMaxComparisonValue);
        parsed = minimum && maximum;
    } else {
        c = parse(NF::kComparisonValue);
        parsed = c.has_value();
    }
    if (!parsed) {
        audienceEvalMonitor().logWithLevel(1, 8012,
                                           "Number filter is invalid, the comparison filter is not valid. "
                                           "Audience filter will not be evaluated",
                                           audienceEvalContext(filter));
        return std::nullopt;
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    switch (type) {
        case VZANumberFilterComparisonTypeLessThan:
            return x < *c;
        case VZANumberFilterComparisonTypeGreaterThan:
            return x > *c;
        case VZANumberFilterComparisonTypeEqual: {
            // Equality allows one representable step on each side: with c = 1.0, lo is two steps
            // below and hi two steps above, and the strict comparisons accept 1.0 and its two
            // immediate neighbours.
            double lo = std::nextafter(std::nextafter(*c, -kInf), -kInf);
            double hi = std::nextafter(std::nextafter(*c, kInf), kInf);
            return lo < x && x < hi;
        }
        default:
            // Both bounds are inclusive, as in the decimal path.
            return *minimum <= x && x <= *maximum;
    }
}

// In-list filters need a non-empty expression list and no expression; every other known match type
// needs an expression. For regexp, the expression is compiled through the cache, case-insensitive
// unless kCaseSensitive is set, and returned through regex when it is not null.
bool VZAValidateStringFilterParsingRegex(const VZAPBStringFilter* filter,
                                         std::shared_ptr<const fnd::RegularExpression>* regex) {
    auto& monitor = audienceEvalMonitor();
    if (!filter || !NanoHasField(filter, SF::kMatchType)) {
        monitor.logWithLevel(1, 9000, "String filter has no match type", audienceEvalContext(filter));
        return false;
    }
    auto type = NanoGetInt32(filter, SF::kMatchType);
    if (type == VZAStringFilterMatchTypeUnknown) {
        monitor.logWithLevel(1, 9001, "String filter has unknown match type", audienceEvalContext(filter));
        return false;
    }
    if (type == VZAStringFilterMatchTypeInList) {
        auto list = NanoGetArray(filter, SF::kExpressionList);
        if (!list || list->empty()) {
            monitor.logWithLevel(1, 9003, "String filter has no expression list",
                                 audienceEvalContext(filter));
            return false;
        }
        return true;
    }
    auto expression = NanoGetString(filter, SF::kExpression);
    if (!expression) {
        monitor.logWithLevel(1, 9002, "String filter has no expression", audienceEvalContext(filter));
        return false;
    }
    if (type == VZAStringFilterMatchTypeRegexp) {
        std::string message;
        auto compiled =
            audienceEvalRegexCache().compile(*expression, !NanoGetBool(filter, SF::kCaseSensitive), &message);
        if (!compiled) {
            monitor.logWithLevel(1, 9004, "Unable to parse regular expression", audienceEvalContext(filter),
                                 VZALogContext(fnd::Error("NSCocoaErrorDomain", 2048, message)));
            return false;
        }
        // regex is filled only for the regexp match type; the other types leave it untouched.
        if (regex) *regex = std::move(compiled);
    }
    return true;
}

bool VZAValidateStringFilter(const VZAPBStringFilter* filter) {
    return VZAValidateStringFilterParsingRegex(filter, nullptr);
}

// Validation runs first and supplies the compiled expression, so regex is set whenever the match
// type is regexp.
VZAFilterAnswer VZAEvaluateStringFilter(const VZAPBStringFilter* filter, const std::string* string) {
    auto& monitor = audienceEvalMonitor();
    if (!string) {
        monitor.logWithLevel(1, 9005, "Evaluation string is nil. Audience filter will not be evaluated",
                             audienceEvalContext(filter));
        return std::nullopt;
    }
    std::shared_ptr<const fnd::RegularExpression> regex;
    if (!VZAValidateStringFilterParsingRegex(filter, &regex)) {
        monitor.logWithLevel(1, 9006, "String filter is invalid. Audience filter will not be evaluated",
                             audienceEvalContext(filter));
        return std::nullopt;
    }
    const std::string& s = *string;
    bool caseSensitive = NanoGetBool(filter, SF::kCaseSensitive);
    // In-list filters may have no expression; an empty string is used then, and only the in-list
    // case ignores it.
    std::string e = NanoGetString(filter, SF::kExpression).value_or("");
    // Used both for exact match and for each list entry, so both honour the case option the same
    // way.
    auto exact = [&](std::string_view entry) {
        return caseSensitive ? s == entry : fnd::caseless::equal(s, entry);
    };
    switch (NanoGetInt32(filter, SF::kMatchType)) {
        case VZAStringFilterMatchTypeRegexp:
            // search has three outcomes; any outcome other than match or no match is treated as
            // the match limit being exceeded and answered unknown.
            switch (regex->search(s)) {
                case fnd::RegularExpression::Outcome::Match:
                    return true;
                case fnd::RegularExpression::Outcome::NoMatch:
                    return false;
                default:
                    monitor.logWithLevel(
                        3, 9007,
                        "Regular expression exceeded its match limit. Audience filter will not be "
                        "evaluated",
                        audienceEvalContext(filter));
                    return std::nullopt;
            }
        case VZAStringFilterMatchTypeBeginsWith:
            return caseSensitive ? s.starts_with(e) : fnd::caseless::hasPrefix(s, e);
        case VZAStringFilterMatchTypeEndsWith:
            return caseSensitive ? s.ends_with(e) : fnd::caseless::hasSuffix(s, e);
        case VZAStringFilterMatchTypePartial:
            // Case-sensitive partial match with an empty expression is false rather than matching
            // every string.
            if (caseSensitive) return !e.empty() && s.find(e) != std::string::npos;
            return fnd::caseless::find(s, e).has_value();
        case VZAStringFilterMatchTypeExact:
            return exact(e);
        case VZAStringFilterMatchTypeInList: {
            auto list = NanoGetArray(filter, SF::kExpressionList);
            // Validation guarantees the list exists and is not empty; entries that are not strings
            // are skipped.
            for (const auto& element : *list) {
                auto* value = std::get_if<fnd::Value>(&element);
                if (value && value->isString() && exact(value->string())) return true;
            }
            return false;
        }
        // A match type that passed validation but is not listed above is answered false, not
        // unknown.
        default:
            return false;
    }
}
