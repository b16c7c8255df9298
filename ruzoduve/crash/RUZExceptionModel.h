#pragma once
// RUZExceptionModel — a custom exception the app records (non-fatal): a name, a reason
// and an optional stack trace of RUZStackFrame. A plain value: copies are independent.

#include <string>
#include <vector>

#include "ruzoduve/crash/RUZStackFrame.h"

class RUZExceptionModel {
  public:
    RUZExceptionModel(std::string name, std::string reason)
        : name_(std::move(name)), reason_(std::move(reason)) {}
    static RUZExceptionModel exceptionModelWithName(std::string name, std::string reason) {
        return RUZExceptionModel(std::move(name), std::move(reason));
    }

    const std::string& name() const { return name_; }
    void setName(std::string value) { name_ = std::move(value); }
    const std::string& reason() const { return reason_; }
    void setReason(std::string value) { reason_ = std::move(value); }
    const std::vector<RUZStackFrame>& stackTrace() const { return stackTrace_; }
    void setStackTrace(std::vector<RUZStackFrame> value) { stackTrace_ = std::move(value); }

  private:
    std::string name_, reason_;
    std::vector<RUZStackFrame> stackTrace_;
};
