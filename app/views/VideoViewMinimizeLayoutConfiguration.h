#pragma once
// How the video pane looks while minimised: its corner radius and the blur and offset of
// its shadow.

#include <memory>

#include "platform/ui/Geometry.h"

class VideoViewMinimizeLayoutConfiguration {
public:
    static std::shared_ptr<VideoViewMinimizeLayoutConfiguration> layoutWithCornerRadius(double cornerRadius,
                                                                                        double shadowBlur,
                                                                                        ui::Size shadowOffset);
    double cornerRadius = 0;
    double shadowBlur = 0;
    ui::Size shadowOffset;
};
