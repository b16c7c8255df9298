#pragma once
// ZVZURLBuilder — assembles a request URL from a base, path components and query
// parameters.
//
// What a caller may rely on:
// - appendComponent() appends text unchanged; an empty one logs
//   "URLBuilder parameter component must not be empty" and appends nothing.
// - escapeString() percent-encodes every character outside the URL-query set and also
//   "&", "=" and "+", which would otherwise split or alter the query a value sits in.
// - appendValue() adds "?name=value" for the first parameter and "&name=value" after,
//   the value escaped; a null value adds nothing.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

class ZVZURLBuilder {
  public:
    static std::unique_ptr<ZVZURLBuilder> URLWithBase(const std::string& base);

    void appendComponent(const std::string& component);
    static std::string escapeString(const std::string& string);
    void escapeAndAppendComponent(const std::string& string);
    // Strings are escaped as they are; other values by their description.
    void appendValue(const fnd::Value& value, const std::string& queryParam);
    std::optional<fnd::URL> URL() const;

    const std::string& URLString() const { return URLString_; }
    unsigned queryParams() const { return queryParams_; }

  private:
    std::string URLString_;
    unsigned queryParams_ = 0;
};
