#pragma once
// PVBuiltInImageNamed — the bus user interface's own images, compiled into the program:
// "Blank-App.png", "Bypass-Off.png", "Bypass-On.png", "Pause.png", "Play.png",
// "Record.png", "Rewind.png", "Skip.png" and "Switch-To-App.png" (8-bit RGBA PNG, scale 1,
// so their point size is their pixel size).
//
// Callers may rely on:
// - The name is compared exactly (letter case included); any other name gives nullptr.
// - Each image is decoded on its first request and the same object is returned for the
//   rest of the process, so its address can key a cache.
// - Any thread (the slots are filled under a lock); the user interface calls it on main.

#include <string_view>
#include <vector>

#include "platform/ui/Image.h"

ui::ImagePtr PVBuiltInImageNamed(std::string_view name);

// The names of the built-in images, in table order.
std::vector<std::string_view> PVBuiltInImageNames();
