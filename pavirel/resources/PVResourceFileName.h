#pragma once
// The file name of a peer's resource in the disk cache and among shipped copies:
// "<peer name>.<resource ID>.png". A peer name is another app's to choose, so "/", "%" and
// NUL in it are percent-encoded ("%2F", "%25", "%00"): every file stays in its folder, and
// ordinary names keep the plain form.
#include <cstdint>
#include <string>

inline std::string PVResourceFileName(const std::string& peerName, uint32_t resourceID) {
    std::string out;
    for (char c : peerName) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    return out + "." + std::to_string(resourceID) + ".png";
}
