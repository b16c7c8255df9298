#pragma once
// The screen edge the connection panel sits at. "Outward" means toward that edge and off the
// screen: +x right, -x left, +y bottom, -y top. Bottom and top are the horizontal positions.

#include <cstdint>

using PVConnectionPanelPosition = int32_t;
inline constexpr PVConnectionPanelPosition PVConnectionPanelPositionRight = 0;
inline constexpr PVConnectionPanelPosition PVConnectionPanelPositionLeft = 1;
inline constexpr PVConnectionPanelPosition PVConnectionPanelPositionBottom = 2;
inline constexpr PVConnectionPanelPosition PVConnectionPanelPositionTop = 3;

inline bool PVConnectionPanelPositionIsHorizontal(PVConnectionPanelPosition p) {
    return p == PVConnectionPanelPositionBottom || p == PVConnectionPanelPositionTop;
}
