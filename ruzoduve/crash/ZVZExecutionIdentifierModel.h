#pragma once
// ZVZExecutionIdentifierModel — this run's execution ID: a new random UUID as 32 lowercase
// hex digits without dashes. It names the run's report folder and is its identifier.

#include <string>

class ZVZExecutionIdentifierModel {
  public:
    ZVZExecutionIdentifierModel();
    const std::string& executionID() const { return executionID_; }

  private:
    std::string executionID_;
};
