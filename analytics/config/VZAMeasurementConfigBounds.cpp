/*
 * Trims a measurement configuration in place: settings down to one entry per table key, event
 * entries to one per internal event name up to a cap, and programs to a cap. trim() runs the three
 * passes in turn, each rewriting only its own array and only when it drops something, and reports
 * their dropped counts in one warning.
 */
#include "analytics/config/VZAMeasurementConfigBounds.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "analytics/config/VZARemoteConfigSettings.h"
#include "analytics/engine/VZAMonitor.h"
#include "analytics/messages/NanoAccessors.h"
#include "analytics/messages/VZAPBEventConfig.h"
#include "analytics/messages/VZAPBProgram.h"
#include "analytics/messages/VZAPBSetting.h"
#include "analytics/model/VZANameTables.h"

namespace {

// Null for an element that holds no message, so callers skip it.
const NANOMessageBase* VZAMeasurementConfigBoundsMessage(const NanoObject& element) {
    auto* message = std::get_if<std::shared_ptr<NANOMessageBase>>(&element);
    return message ? message->get() : nullptr;
}

// The key set is built once from the settings table on first call and only read after that.
bool VZAMeasurementConfigBoundsIsTableKey(const std::string& name) {
    static const auto* keys = [] {
        auto* set = new std::unordered_set<std::string>();
        for (const auto* setting : VZARemoteConfigSettings::kAll) set->emplace(setting->key);
        return set;
    }();
    return keys->count(name) != 0;
}

// The table's settings, each once with its last value, in the order of those last values.
size_t VZAMeasurementConfigBoundsSettings(VZAPBMeasurementConfig& config) {
    auto settings =
        NanoGetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, &VZAPBSetting::wrapperClass);
    if (!settings) return 0;
    std::unordered_map<std::string, size_t> lastIndex;
    std::vector<std::string> names(settings->size());
    for (size_t i = 0; i < settings->size(); ++i) {
        const auto* message = VZAMeasurementConfigBoundsMessage((*settings)[i]);
        if (!message || !NanoGetString(message, VZAPBSlot::Setting::kValue)) continue;
        auto name = NanoGetString(message, VZAPBSlot::Setting::kName);
        if (!name || !VZAMeasurementConfigBoundsIsTableKey(*name)) continue;
        lastIndex[*name] = i;
        names[i] = std::move(*name);
    }
    // Nothing to drop when every entry is a distinct table key with a value. Example: [a=1, x=2,
    // a=3, b=4] with x outside the table gives lastIndex {a:2, b:3}, kept [a=3, b=4] and 2
    // dropped.
    if (lastIndex.size() == settings->size()) return 0;
    NanoObjectArray kept;
    kept.reserve(lastIndex.size());
    for (size_t i = 0; i < settings->size(); ++i) {
        // Skipped entries have empty names and are never looked up; an entry survives only at its
        // key's last position, so survivors keep their original order.
        auto it = names[i].empty() ? lastIndex.end() : lastIndex.find(names[i]);
        if (it != lastIndex.end() && it->second == i) kept.push_back(std::move((*settings)[i]));
    }
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kSettings, kept);
    return settings->size() - kept.size();
}

// One entry per internal event name, the first kMaxEventConfigs names, each with its last
// values.
size_t VZAMeasurementConfigBoundsEventConfigs(VZAPBMeasurementConfig& config) {
    auto entries =
        NanoGetArray(&config, VZAPBSlot::MeasurementConfig::kEventConfig, &VZAPBEventConfig::wrapperClass);
    if (!entries) return 0;
    std::unordered_map<std::string, size_t> slotOfName;
    NanoObjectArray kept;
    for (auto& element : *entries) {
        const auto* message = VZAMeasurementConfigBoundsMessage(element);
        std::string name =
            message ? NanoGetString(message, VZAPBSlot::EventConfig::kName).value_or("") : std::string();
        if (name.empty()) continue;
        // Public names fold to their internal form, so both spellings of one event share a slot.
        for (const auto& [publicName, internalName] : VZAPublicToInternalEventNames()) {
            if (publicName == name) {
                name = internalName;
                break;
            }
        }
        // A repeat replaces the earlier entry in its slot even after the cap is reached; only a
        // new name past kMaxEventConfigs is dropped.
        if (auto it = slotOfName.find(name); it != slotOfName.end()) {
            kept[it->second] = std::move(element);
        } else if (kept.size() < VZAMeasurementConfigBounds::kMaxEventConfigs) {
            slotOfName.emplace(std::move(name), kept.size());
            kept.push_back(std::move(element));
        }
    }
    if (kept.size() == entries->size()) return 0;
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kEventConfig, kept);
    return entries->size() - kept.size();
}

size_t VZAMeasurementConfigBoundsPrograms(VZAPBMeasurementConfig& config) {
    auto programs = NanoGetArray(&config, VZAPBSlot::MeasurementConfig::kDynamicEventEditing,
                                 &VZAPBProgram::wrapperClass);
    // Programs are kept in order up to the cap and never deduplicated: with the cap of 4000, 4005
    // programs drop the last 5.
    if (!programs || programs->size() <= VZAMeasurementConfigBounds::kMaxPrograms) return 0;
    const size_t dropped = programs->size() - VZAMeasurementConfigBounds::kMaxPrograms;
    programs->resize(VZAMeasurementConfigBounds::kMaxPrograms);
    NanoSetArray(&config, VZAPBSlot::MeasurementConfig::kDynamicEventEditing, *programs);
    return dropped;
}

}  // namespace

bool VZAMeasurementConfigBounds::trim(VZAPBMeasurementConfig& config) {
    const size_t settings = VZAMeasurementConfigBoundsSettings(config);
    const size_t eventConfigs = VZAMeasurementConfigBoundsEventConfigs(config);
    const size_t programs = VZAMeasurementConfigBoundsPrograms(config);
    // Nothing dropped means no warning, and false tells the caller the configuration is unchanged.
    if (settings == 0 && eventConfigs == 0 && programs == 0) return false;
    VZAMonitor::shared()->logWithLevel(
        3, 29026, "Configuration carries more than is kept. Dropped settings, event configurations, programs",
        int64_t(settings), int64_t(eventConfigs), int64_t(programs));
    return true;
}
