#pragma once
// ZVZCodeMapping — a reference to a file that maps code addresses to symbols (such as a
// debug-symbol bundle or a symbol list): where it is, what kind of source it is, and the
// name the source goes by.
#include <string>

class ZVZCodeMapping {
  public:
    enum class Source { Unknown = 0, DebugSymbols = 1, SymbolList = 2 };

    ZVZCodeMapping(std::string url, Source source, std::string sourceName)
        : url_(std::move(url)), source_(source), sourceName_(std::move(sourceName)) {}

    const std::string& url() const { return url_; }
    Source source() const { return source_; }
    const std::string& sourceName() const { return sourceName_; }

  private:
    std::string url_;
    Source source_ = Source::Unknown;
    std::string sourceName_;
};
