#pragma once
// ValueOverviewView — the overlay that shows a value while the user changes it (speed or
// pitch): a small title above the value in large type, on a dark rounded panel.

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace ui {
class Label;
}

class ValueOverviewView : public ui::View {
public:
    static constexpr double kWidth = 200;
    static constexpr double kHeight = 104;

    ValueOverviewView();
    // A new overlay of the standard size showing `title` and `initialValue`.
    static std::shared_ptr<ValueOverviewView> overviewWithTitle(const std::string& title,
                                                                const std::string& initialValue);

    void updateValue(const std::string& value);
    void updateTitle(const std::string& title);
    ui::Label& titleLabel() { return *titleLabel_; }
    ui::Label& valueLabel() { return *valueLabel_; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> titleLabel_, valueLabel_;
};
