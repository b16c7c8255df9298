#pragma once
// RUZStackFrame — one frame of a stack trace: made from a return address by exception
// capture, filled in by symbolication, or written by the app for a custom exception.
// A plain value: copies are independent. Strings the frame does not know are nullopt.

#include <cstdint>
#include <optional>
#include <string>

class RUZStackFrame {
  public:
    RUZStackFrame() = default;
    // A frame with symbol, fileName and lineNumber set, marked symbolicated.
    RUZStackFrame(std::string symbol, std::string file, uint32_t line);

    static RUZStackFrame stackFrame() { return {}; }
    static RUZStackFrame stackFrameWithAddress(uint64_t address);
    // symbol and rawSymbol are the text.
    static RUZStackFrame stackFrameWithSymbol(const std::string& symbol);
    static RUZStackFrame stackFrameWithSymbol(const std::string& symbol, const std::string& file,
                                              uint32_t line) {
        return RUZStackFrame(symbol, file, line);
    }

    bool isSymbolicated() const { return isSymbolicated_; }
    void setIsSymbolicated(bool value) { isSymbolicated_ = value; }
    uint32_t lineNumber() const { return lineNumber_; }
    void setLineNumber(uint32_t value) { lineNumber_ = value; }
    const std::optional<std::string>& symbol() const { return symbol_; }
    void setSymbol(std::optional<std::string> value) { symbol_ = std::move(value); }
    const std::optional<std::string>& rawSymbol() const { return rawSymbol_; }
    void setRawSymbol(std::optional<std::string> value) { rawSymbol_ = std::move(value); }
    const std::optional<std::string>& library() const { return library_; }
    void setLibrary(std::optional<std::string> value) { library_ = std::move(value); }
    const std::optional<std::string>& fileName() const { return fileName_; }
    void setFileName(std::optional<std::string> value) { fileName_ = std::move(value); }
    uint64_t offset() const { return offset_; }
    void setOffset(uint64_t value) { offset_ = value; }
    uint64_t address() const { return address_; }
    void setAddress(uint64_t value) { address_ = value; }

    // "{file - symbol:line}" when symbolicated, "{[0xaddr] file - symbol:line}" with a file,
    // else "{[0xaddr + line] symbol}"; a missing string reads "(null)".
    std::string description() const;

  private:
    bool isSymbolicated_ = false;
    uint32_t lineNumber_ = 0;
    std::optional<std::string> symbol_, rawSymbol_, library_, fileName_;
    uint64_t offset_ = 0;
    uint64_t address_ = 0;
};
