#pragma once
// ZVZInstallIDModelSource — the report uploader's install identity, answered by the crash
// reporter's install identifier model: its UUID goes into every report, and its check
// against the installation ID runs once before the first report is prepared.
#include <memory>
#include <optional>
#include <string>

#include "ruzoduve/crash/ZVZInstallIDSource.h"
#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"

class ZVZInstallIDModelSource : public ZVZInstallIDSource {
  public:
    explicit ZVZInstallIDModelSource(std::shared_ptr<ZVZInstallIdentifierModel> model)
        : model_(std::move(model)) {}

    std::optional<std::string> installID() const override {
        if (!model_) return std::nullopt;
        std::string id = model_->installID();
        if (id.empty()) return std::nullopt;
        return id;
    }
    void regenerateInstallIDIfNeeded() override {
        if (model_) model_->regenerateInstallIDIfNeeded();
    }

  private:
    std::shared_ptr<ZVZInstallIdentifierModel> model_;
};
