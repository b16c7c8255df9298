#pragma once
// The one lookup every user-facing text of the player goes through: the main bundle's
// default strings table. A key without a translation (or whose translation is the
// placeholder "?????") logs ">>> Missing string localization for key: <key>" and shows
// the key itself, so a missing text is visible on screen and in the log.

#include <string>
#include <string_view>

std::string LocalizedString(std::string_view key);
std::string LocalizedStringFromUTF8(const char* key);
