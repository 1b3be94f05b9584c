// Reading one producer output into records, and writing records back in the
// producer's form (compact JSON with the keys in their printed order).
//
// The reader takes what the shell's argument reader takes: a key given twice
// keeps its later value, keys are visited in ascending byte order, unknown
// keys are ignored. An empty or blank output and "null" give no records, one
// object gives one, an array gives one per element (each an object, or an
// array of the fields in order). Every failure is `prefix` + the reader's
// detail ("missing field `DiskNumber`", "invalid type: null, expected struct
// WindowsDeviceRecord", a syntax error with its line and column); a failure
// yields no records at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/storage/inventory_records.h"
#include "base/result.h"

namespace holven::storage {

inline constexpr std::string_view kDeviceMetadataPrefix = "Windows physical-device metadata was malformed: ";
inline constexpr std::string_view kVolumeMetadataPrefix = "Windows volume metadata was malformed: ";

// Record is WindowsDeviceRecord or WindowsVolumeRecord.
template <class Record>
Result<std::vector<Record>, std::string> read_inventory_json(std::string_view output, std::string_view prefix);

// The producer's output for a list of records: a JSON array, the record keys
// in printed order, then the platform-name keys.
std::string write_device_records(const std::vector<WindowsDeviceRecord>& devices);
std::string write_volume_records(const std::vector<WindowsVolumeRecord>& volumes);

}  // namespace holven::storage
