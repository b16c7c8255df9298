/*
 * Builds a request URL as one string. The base and path components are appended unchanged, and
 * query values are percent-escaped. queryParams_ counts the parameters already added so the first
 * gets "?" and the rest "&". URL() parses whatever has accumulated and yields nothing if the parse
 * fails.
 */
#include "ruzoduve/crash/settings/ZVZURLBuilder.h"

#include "platform/foundation/CharacterSet.h"
#include "platform/foundation/PercentEncoding.h"
#include "ruzoduve/crash/ZVZLogging.h"

std::unique_ptr<ZVZURLBuilder> ZVZURLBuilder::URLWithBase(const std::string& base) {
    auto builder = std::make_unique<ZVZURLBuilder>();
    builder->appendComponent(base);
    return builder;
}

void ZVZURLBuilder::appendComponent(const std::string& component) {
    if (component.empty()) {
        ZVZErrorLog("URLBuilder parameter component must not be empty");
        return;
    }
    URLString_ += component;
}

std::string ZVZURLBuilder::escapeString(const std::string& string) {
    return fnd::percentEncode(string, fnd::CharacterSet::urlQueryItemAllowed());
}

void ZVZURLBuilder::escapeAndAppendComponent(const std::string& string) {
    appendComponent(escapeString(string));
}

void ZVZURLBuilder::appendValue(const fnd::Value& value, const std::string& queryParam) {
    if (value.isNull()) return;
    URLString_ += queryParams_ == 0 ? "?" : "&";
    ++queryParams_;
    URLString_ += queryParam;
    URLString_ += "=";
    // An empty string value leaves "name=" behind, and escapeAndAppendComponent then logs the
    // empty-component error and adds nothing.
    escapeAndAppendComponent(value.isString() ? value.string() : value.description());
}

std::optional<fnd::URL> ZVZURLBuilder::URL() const {
    return fnd::URL::parse(URLString_);
}
