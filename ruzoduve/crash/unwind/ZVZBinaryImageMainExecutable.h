#pragma once
// The "executable" section of the metadata record: the main program's architecture,
// identity ("uuid", see docs/crash-reports.md), base address and extent as loaded.
// Programs here are never encrypted, and ELF carries no SDK versions: "encrypted" is
// false and both versions are "0.0.0".

struct ZVZFile;

bool ZVZBinaryImageRecordMainExecutable(ZVZFile* file);
