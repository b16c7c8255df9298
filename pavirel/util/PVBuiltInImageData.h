#pragma once
// The PNG files of the bus user interface's built-in images, compiled into the program as
// constant byte arrays (generated at build time from pavirel/util/images/). The bytes live
// for the whole process and are never freed.

#include <cstddef>

struct PVBuiltInImageFile {
    const char* name;
    const unsigned char* bytes;
    size_t length;
};

extern const PVBuiltInImageFile kPVBuiltInImageFiles[];
extern const size_t kPVBuiltInImageFileCount;
