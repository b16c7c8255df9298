/*
 * Looks up the entry in the main bundle's Info.plist AudioComponents list whose type, subtype and
 * manufacturer spell the given description's codes, and returns its version and name. Every
 * dictionary entry is checked and warned about, whether it matches or not.
 */
#include "pavirel/ports/PVInfoPlistAudioComponent.h"

#include <cmath>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"

namespace {

std::string PVInfoPlistAudioComponentCode(uint32_t code) {
    std::string s(4, ' ');
    // The most significant byte becomes the first character, so the four bytes read as the
    // four-character text the Info.plist holds.
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(code >> (24 - 8 * i));
    return s;
}

}  // namespace

PVInfoPlistAudioComponent PVFindInfoPlistAudioComponent(const audio::ComponentDescription& description) {
    PVInfoPlistAudioComponent result;
    const fnd::Value& list = fnd::Bundle::main().objectForInfoDictionaryKey("AudioComponents");
    // A missing list, or one that is not an array, leaves the result not found.
    for (size_t i = 0; list.isArray() && i < list.count(); ++i) {
        const fnd::Value& entry = list[i];
        if (!entry.isDictionary()) continue;
        for (const char* key : {"type", "subtype", "manufacturer"}) {
            const fnd::Value& v = entry[key];
            if (!v.isString())
                fnd::logf(fnd::LogLevel::Warning,
                          "Warning: The %s field in your Info.plist AudioComponents list must be a string",
                          key);
            else if (v.string().size() != 4)
                fnd::logf(fnd::LogLevel::Warning,
                          "Warning: The %s field ('%s') in your Info.plist AudioComponents list must be 4 "
                          "characters "
                          "only.",
                          key, v.string().c_str());
        }
        // The version must be present, be a number and be whole: its integer and floating values
        // may differ only by a tiny tolerance.
        const fnd::Value& version = entry["version"];
        if (version.isNull())
            fnd::log(fnd::LogLevel::Warning,
                     "Warning: The version field in your Info.plist AudioComponents list is missing");
        else if (!version.isNumber())
            fnd::log(fnd::LogLevel::Warning,
                     "Warning: The version field in your Info.plist AudioComponents list must be of type "
                     "\"Number\"");
        else if (std::fabs(double(version.integerValue()) - version.doubleValue()) > 1.1920928955078125e-7)
            fnd::log(fnd::LogLevel::Warning,
                     "Warning: The version field in your Info.plist AudioComponents list must be an integer "
                     "(whole "
                     "number)");
        // There is no break, so when several entries match, the last one's version and name are
        // returned.
        if (entry["manufacturer"].stringValue() == PVInfoPlistAudioComponentCode(description.manufacturer) &&
            entry["type"].stringValue() == PVInfoPlistAudioComponentCode(description.type) &&
            entry["subtype"].stringValue() == PVInfoPlistAudioComponentCode(description.subtype)) {
            result.found = true;
            result.version = uint32_t(version.integerValue());
            // The name is taken as its string value; the name key gets no format check.
            result.name = entry["name"].stringValue();
        }
    }
    return result;
}
