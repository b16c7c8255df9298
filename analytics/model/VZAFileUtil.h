#pragma once
// Where analytics keeps its files, and the file operations it needs: the measurement files
// live in Application Support below "Vodade/Measurement"; a preferences suite's file is
// Library/Preferences/<suite>.plist. Both paths are "" for an empty name.

#include <string>
#include <string_view>

#include "platform/foundation/Error.h"

// "" with 19001 (level 2) when there is no Application Support directory.
std::string VZAMeasurementFilePath(std::string_view name);
// "" with 19000 (level 2) when there is no Library directory.
std::string VZAPreferencesFilePath(std::string_view suiteName);
// Marks the file so device backups skip it; false with the platform's error.
bool VZAExcludePathFromBackup(const std::string& path, fnd::Error* error);
// An empty path is error 1 "Received empty path for deleting file".
bool VZARemoveFile(const std::string& path, fnd::Error* error);
