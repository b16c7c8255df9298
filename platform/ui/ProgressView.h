#pragma once
// ui::ProgressView — a thin bar filled to a fraction (0...1) in the tint colour over a grey
// track, 4 points tall. setProgress(p, true) tweens the fill.

#include "platform/ui/View.h"

namespace ui {

class ProgressView : public View {
public:
    ProgressView();
    explicit ProgressView(const Rect& frame);

    double progress() const { return progress_; }
    void setProgress(double p, bool animated = false);
    void setProgressTintColor(Color c);
    void setTrackTintColor(Color c);

    Size sizeThatFits(Size size) const override;
    void layoutSubviews() override;
    std::string accessibilityValue() const override;

private:
    Rect fillFrame() const;
    double progress_ = 0;
    std::shared_ptr<View> fill_;
    std::optional<Color> progressTint_;
};

}  // namespace ui
