#pragma once
// The player's colours and the names of the audio modes, shared by every screen.
//
// The colours are constants; the audio-mode names are looked up in the main bundle's
// strings once, on first use, and then kept for the life of the process (a language
// change while the app runs does not reach them).

#include <array>
#include <string>

#include "platform/ui/Color.h"

// Markers, loop flags and lines, player accents.
inline constexpr ui::Color ThemeAccentColor = ui::Color::rgb255(0, 166, 247);
// Shading of the loop region.
inline constexpr ui::Color ThemeLoopColor = ui::Color::rgb255(192, 228, 245);
// Player screen controls.
inline constexpr ui::Color ThemeDarkColor = ui::Color::rgb255(40, 44, 51);
// Guide lines and song edges.
inline constexpr ui::Color ThemeLineColor = ui::Color::rgb255(210, 219, 225);
// Player screen controls (a disabled speed label).
inline constexpr ui::Color ThemeHighlightColor = ui::Color::rgb255(115, 157, 255);
// The waveform's playhead; a speed of zero or below.
inline constexpr ui::Color ThemePlayheadColor = ui::Color::rgb255(246, 63, 44);
// The overview strip's playhead.
inline constexpr ui::Color ThemePlayheadFadedColor = ui::Color::rgb255(246, 63, 44, 0.5);
// Waveform and overview envelopes.
inline constexpr ui::Color ThemeWaveformColor = ui::Color::rgb255(126, 137, 153);

// Names of the five audio modes, indexed by AudioMode (stereo, mono left, mono right,
// left minus right, mono).
const std::array<std::string, 5>& AudioModeNames();
