/*
 * Packs the three minimised-look values, unchecked and as given, into a shared configuration for
 * VideoView::setupMinimizeLayout.
 */
#include "app/views/VideoViewMinimizeLayoutConfiguration.h"

std::shared_ptr<VideoViewMinimizeLayoutConfiguration> VideoViewMinimizeLayoutConfiguration::layoutWithCornerRadius(
    double cornerRadius, double shadowBlur, ui::Size shadowOffset) {
    auto c = std::make_shared<VideoViewMinimizeLayoutConfiguration>();
    c->cornerRadius = cornerRadius;
    c->shadowBlur = shadowBlur;
    c->shadowOffset = shadowOffset;
    return c;
}
