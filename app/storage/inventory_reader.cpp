/*
 * Converts between JSON text and the inventory records. Reading sorts out the shape of the whole
 * output first, then passes each element to read_one, which applies the field table of that record
 * type and afterwards picks the platform names straight from the same element. The tables decide
 * which keys may be missing, while a bad platform name is simply dropped. Writing does not use the
 * tables but lists its keys by hand, so a new field has to be added to the struct, to its table
 * and to its writer.
 */
#include "app/storage/inventory_reader.h"

#include "src/json/document.h"
#include "src/json/readers.h"
#include "src/json/record.h"
#include "src/json/tree_deserializer.h"
#include "src/json/writer.h"

namespace holven::storage {
namespace {

using json::field;
using json::FieldSpec;
using json::Presence;
using D = WindowsDeviceRecord;
using V = WindowsVolumeRecord;

// Positionally a device needs its first three values and a volume its first six.
constexpr FieldSpec<D> kDeviceFields[] = {
    {"DiskNumber", field<&D::disk_number, json::read_u32>, Presence::Required},
    {"FriendlyName", field<&D::friendly_name, json::read_text>, Presence::Optional},
    {"SizeBytes", field<&D::size_bytes, json::read_optional_u64>, Presence::Optional},
    {"UniqueId", field<&D::unique_id, json::read_text>, Presence::Defaulted},
    {"SerialNumber", field<&D::serial_number, json::read_text>, Presence::Defaulted},
    {"IsOffline", field<&D::is_offline, json::read_boolean>, Presence::Defaulted},
    {"IsReadOnly", field<&D::is_read_only, json::read_boolean>, Presence::Defaulted},
    {"IsBoot", field<&D::is_boot, json::read_boolean>, Presence::Defaulted},
    {"IsSystem", field<&D::is_system, json::read_boolean>, Presence::Defaulted},
    {"IsClustered", field<&D::is_clustered, json::read_boolean>, Presence::Defaulted},
    {"HasLockedVolume", field<&D::has_locked_volume, json::read_boolean>, Presence::Defaulted},
    {"LockInventoryComplete", field<&D::lock_inventory_complete, json::read_boolean>, Presence::Defaulted},
    {"ContainsEncryptedVolume", field<&D::contains_encrypted_volume, json::read_optional_boolean>,
     Presence::Defaulted},
    {"HasUnsupportedMounts", field<&D::has_unsupported_mounts, json::read_boolean>, Presence::Defaulted},
    {"HasPartitions", field<&D::has_partitions, json::read_boolean>, Presence::Defaulted},
    {"MountRoots", field<&D::mount_roots, json::read_text_list>, Presence::Defaulted},
    {"MountInventoryComplete", field<&D::mount_inventory_complete, json::read_boolean>, Presence::Defaulted},
    {"BusType", field<&D::bus_type, json::read_text>, Presence::Defaulted},
    {"MediaType", field<&D::media_type, json::read_text>, Presence::Defaulted},
    {"OperationalStatus", field<&D::operational_status, json::read_text>, Presence::Defaulted},
    {"HealthStatus", field<&D::health_status, json::read_text>, Presence::Defaulted},
    {"PhysicalOperationalStatus", field<&D::physical_operational_status, json::read_text>, Presence::Defaulted},
    {"PhysicalHealthStatus", field<&D::physical_health_status, json::read_text>, Presence::Defaulted},
};
// Ignoring unknown keys is what lets "DevicePath" through: it is not in the table, and
// keep_platform_names fetches it afterwards. The quoted struct name is the one that error texts
// show.
constexpr json::RecordSpec<D> kDeviceSpec{"struct WindowsDeviceRecord", kDeviceFields, json::UnknownKeys::Ignore};

// The order of the entries matters for a record given as an array, whose values are matched by
// position: moving an entry changes the meaning of such a record. For a record given as an object
// the order has no effect on which field a key fills.
constexpr FieldSpec<V> kVolumeFields[] = {
    {"DiskNumber", field<&V::disk_number, json::read_u32>, Presence::Required},
    {"DriveLetter", field<&V::drive_letter, json::read_text>, Presence::Required},
    {"Label", field<&V::label, json::read_text>, Presence::Optional},
    {"FileSystem", field<&V::file_system, json::read_text>, Presence::Optional},
    {"CapacityBytes", field<&V::capacity_bytes, json::read_optional_u64>, Presence::Optional},
    {"DiskSizeBytes", field<&V::disk_size_bytes, json::read_optional_u64>, Presence::Optional},
    {"VolumeUuid", field<&V::volume_uuid, json::read_optional_text>, Presence::Defaulted},
    {"IsReadOnly", field<&V::is_read_only, json::read_boolean>, Presence::Defaulted},
    {"IsBoot", field<&V::is_boot, json::read_boolean>, Presence::Defaulted},
    {"IsSystem", field<&V::is_system, json::read_boolean>, Presence::Defaulted},
    {"BusType", field<&V::bus_type, json::read_text>, Presence::Defaulted},
    {"MediaType", field<&V::media_type, json::read_text>, Presence::Defaulted},
    {"DriveType", field<&V::drive_type, json::read_text>, Presence::Defaulted},
    {"DiskUniqueId", field<&V::disk_unique_id, json::read_text>, Presence::Defaulted},
    {"DiskSerialNumber", field<&V::disk_serial_number, json::read_text>, Presence::Defaulted},
    {"IsOffline", field<&V::is_offline, json::read_boolean>, Presence::Defaulted},
    {"IsClustered", field<&V::is_clustered, json::read_boolean>, Presence::Defaulted},
    {"HasLockedVolume", field<&V::has_locked_volume, json::read_boolean>, Presence::Defaulted},
    {"Encrypted", field<&V::encrypted, json::read_optional_boolean>, Presence::Defaulted},
};
constexpr json::RecordSpec<V> kVolumeSpec{"struct WindowsVolumeRecord", kVolumeFields, json::UnknownKeys::Ignore};

// The argument only selects the overload by its type and is never read, so read_one can pass a
// null pointer to find the table that belongs to its template parameter.
const json::RecordSpec<D>& spec_of(const D*) { return kDeviceSpec; }
const json::RecordSpec<V>& spec_of(const V*) { return kVolumeSpec; }

// The platform-name keys are kept when they have the expected kind and
// otherwise left empty: they are never a reason to refuse a record.
std::string text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

// Only a number held as unsigned is taken, and the kind is checked before as_unsigned is called.
// 512 is kept; -1, "512" in quotes or a missing key all give no value.
std::optional<std::uint64_t> unsigned_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr || !v->is_number() || v->as_number().kind() != json::Number::Kind::Unsigned) return std::nullopt;
  return v->as_number().as_unsigned();
}

// A record given as an array has no keys to look up, so its platform names stay empty.
void keep_platform_names(const json::Value& element, D& record) {
  if (!element.is_object()) return;
  record.platform.device_path = text_member(element, "DevicePath");
}

// DeviceBytes stays optional, so that an unknown length is not mistaken for a length of 0; the
// text members have no such distinction and use the empty string for unknown.
void keep_platform_names(const json::Value& element, V& record) {
  if (!element.is_object()) return;
  record.platform.mount_path = text_member(element, "MountPath");
  record.platform.device_path = text_member(element, "DevicePath");
  record.platform.device_bytes = unsigned_member(element, "DeviceBytes");
  record.platform.mount_file_system = text_member(element, "MountFileSystem");
  record.platform.mount_options = text_member(element, "MountOptions");
}

// Reads one element in two passes over the same tree: the table-driven reader may refuse the
// record, the platform names may not. The prefix is put before the reader's detail here, so
// callers pass the error on as it is.
template <class Record>
Result<Record, std::string> read_one(const json::Value& element, std::string_view prefix) {
  json::TreeDeserializer d(element, json::TreeSetting::ParsedValue);
  auto record = json::read_record(d, spec_of(static_cast<const Record*>(nullptr)));
  if (!record.ok()) return Err(std::string(prefix) + record.error().text());
  Record out = std::move(record).value();
  keep_platform_names(element, out);
  return out;
}

// True for an empty text as well. It has to be asked before parsing, because a text without any
// value is a syntax error to a JSON parser, whereas a producer that printed nothing means an empty
// list.
bool blank(std::string_view output) {
  for (char c : output) {
    if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
  }
  return true;
}

}  // namespace

// The order of the checks sets the meaning: blank text, then syntax, then null, then a list, and
// whatever is left counts as a single record. The result is in the order of the elements, and
// duplicates are kept.
template <class Record>
Result<std::vector<Record>, std::string> read_inventory_json(std::string_view output, std::string_view prefix) {
  std::vector<Record> records;
  if (blank(output)) return records;
  auto document = json::parse_value(output);
  if (!document.ok()) return Err(std::string(prefix) + document.error().text());
  const json::Value& value = document.value();
  if (value.is_null()) return records;
  // An outer array is taken as the list itself, never as one positional record. [[0,"Disk",512]]
  // is one device with number 0, that name and 512 bytes; without the outer brackets the 0 would
  // be read as a record and refused.
  if (value.is_array()) {
    for (const json::Value& element : value.as_array()) {
      // The macro returns from the function on the first bad element, so records read before it
      // are dropped: if the second of three is bad, the caller gets its error and not the first
      // record.
      HOLVEN_TRY_ASSIGN(Record record, read_one<Record>(element, prefix));
      records.push_back(std::move(record));
    }
    return records;
  }
  // A bare number, string or boolean arrives here too. It is left to the record reader to refuse
  // it, which gives the same form of error as a bad element in a list.
  HOLVEN_TRY_ASSIGN(Record record, read_one<Record>(value, prefix));
  records.push_back(std::move(record));
  return records;
}

// The template's body is in this file while the header only declares it, so other files can link
// only to the instantiations named here. A further record type needs one as well, plus its
// overloads of spec_of and keep_platform_names.
template Result<std::vector<WindowsDeviceRecord>, std::string> read_inventory_json<WindowsDeviceRecord>(
    std::string_view, std::string_view);
template Result<std::vector<WindowsVolumeRecord>, std::string> read_inventory_json<WindowsVolumeRecord>(
    std::string_view, std::string_view);

// Keys are printed in the order of kDeviceFields with DevicePath at the end, where the reader
// finds it by name. An empty list is written as an empty array.
std::string write_device_records(const std::vector<WindowsDeviceRecord>& devices) {
  json::Writer w;
  w.begin_array();
  for (const D& d : devices) {
    w.begin_object()
        .member("DiskNumber", std::uint64_t{d.disk_number})
        .member("FriendlyName", d.friendly_name)
        .member("SizeBytes", d.size_bytes)
        .member("UniqueId", d.unique_id)
        .member("SerialNumber", d.serial_number)
        .member("IsOffline", d.is_offline)
        .member("IsReadOnly", d.is_read_only)
        .member("IsBoot", d.is_boot)
        .member("IsSystem", d.is_system)
        .member("IsClustered", d.is_clustered)
        .member("HasLockedVolume", d.has_locked_volume)
        .member("LockInventoryComplete", d.lock_inventory_complete)
        .member("ContainsEncryptedVolume", d.contains_encrypted_volume)
        .member("HasUnsupportedMounts", d.has_unsupported_mounts)
        .member("HasPartitions", d.has_partitions)
        .member("MountRoots", d.mount_roots)
        .member("MountInventoryComplete", d.mount_inventory_complete)
        .member("BusType", d.bus_type)
        .member("MediaType", d.media_type)
        .member("OperationalStatus", d.operational_status)
        .member("HealthStatus", d.health_status)
        .member("PhysicalOperationalStatus", d.physical_operational_status)
        .member("PhysicalHealthStatus", d.physical_health_status)
        .member("DevicePath", d.platform.device_path)
        .end_object();
  }
  w.end_array();
  return w.take();
}

// The printed order differs from kVolumeFields: DiskUniqueId and DiskSerialNumber come right after
// VolumeUuid here. Since each record is written as an object and read back by key, the two orders
// need not match.
std::string write_volume_records(const std::vector<WindowsVolumeRecord>& volumes) {
  json::Writer w;
  w.begin_array();
  for (const V& v : volumes) {
    w.begin_object()
        .member("DiskNumber", std::uint64_t{v.disk_number})
        .member("DriveLetter", v.drive_letter)
        .member("Label", v.label)
        .member("FileSystem", v.file_system)
        .member("CapacityBytes", v.capacity_bytes)
        .member("DiskSizeBytes", v.disk_size_bytes)
        .member("VolumeUuid", v.volume_uuid)
        .member("DiskUniqueId", v.disk_unique_id)
        .member("DiskSerialNumber", v.disk_serial_number)
        .member("IsReadOnly", v.is_read_only)
        .member("IsOffline", v.is_offline)
        .member("IsBoot", v.is_boot)
        .member("IsSystem", v.is_system)
        .member("IsClustered", v.is_clustered)
        .member("HasLockedVolume", v.has_locked_volume)
        .member("Encrypted", v.encrypted)
        .member("BusType", v.bus_type)
        .member("MediaType", v.media_type)
        .member("DriveType", v.drive_type)
        .member("MountPath", v.platform.mount_path)
        .member("DevicePath", v.platform.device_path)
        .member("DeviceBytes", v.platform.device_bytes)
        .member("MountFileSystem", v.platform.mount_file_system)
        .member("MountOptions", v.platform.mount_options)
        .end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace holven::storage
