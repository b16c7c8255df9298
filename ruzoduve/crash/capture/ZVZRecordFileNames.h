/*
 * Holds, as shared constants, the file names that the writers and readers of a report folder must
 * agree on. The .zvzrecord names are the files of one report; the two names at the end are the
 * internal log and the crashed marker kept in the reporter's root.
 */
#pragma once
// The names of the files in a report folder and in the crash reporter's root, shared by
// the writers and the readers.

inline constexpr const char* kZVZBinaryImagesFile = "binary_images.zvzrecord";
inline constexpr const char* kZVZExceptionFile = "exception.zvzrecord";
// Each A and B pair names two separate files of one kind.
inline constexpr const char* kZVZCustomExceptionAFile = "custom_exception_a.zvzrecord";
inline constexpr const char* kZVZCustomExceptionBFile = "custom_exception_b.zvzrecord";
inline constexpr const char* kZVZSignalFile = "signal.zvzrecord";
inline constexpr const char* kZVZMachExceptionFile = "mach_exception.zvzrecord";
inline constexpr const char* kZVZMetadataFile = "metadata.zvzrecord";
inline constexpr const char* kZVZErrorsAFile = "errors_a.zvzrecord";
inline constexpr const char* kZVZErrorsBFile = "errors_b.zvzrecord";
inline constexpr const char* kZVZLogAFile = "log_a.zvzrecord";
inline constexpr const char* kZVZLogBFile = "log_b.zvzrecord";
inline constexpr const char* kZVZInternalIncrementalKVFile = "internal_incremental_kv.zvzrecord";
inline constexpr const char* kZVZInternalCompactedKVFile = "internal_compacted_kv.zvzrecord";
inline constexpr const char* kZVZUserIncrementalKVFile = "user_incremental_kv.zvzrecord";
inline constexpr const char* kZVZUserCompactedKVFile = "user_compacted_kv.zvzrecord";

// Unlike the names above, these two have no .zvzrecord suffix. The tests join them to the scratch
// directory to read the internal log and to check that the marker exists after a crash.
inline constexpr const char* kZVZInternalLogFile = "sdk.log";
inline constexpr const char* kZVZCrashedMarkerFile = "previously-crashed";
