#include "src/engines/testdisk/work_folder.h"

#include <cerrno>

#include "platform/file_system_uuid.h"
#include "platform/sha256.h"
#include "src/json/document.h"
#include "src/json/value.h"
#include "src/json/value_writer.h"
#include "src/naming/no_replace.h"

namespace holven::engines {
namespace {

using platform::Env;
using platform::Fd;
using platform::IoError;
using platform::IoErrorKind;

// TestDisk asks getcwd for its working directory in a 4,096-byte buffer less
// one: a path of 4,095 bytes or more does not fit, and it names files from ".".
constexpr std::size_t kEngineCwdBytes = 4095;
// TestDisk forms each name in a 256-byte buffer.
constexpr std::size_t kEngineNameBytes = 255;
// The chain's folders are named with this many "w"s, or fewer where the file
// system takes no longer name; below kLeastChainName the chain would be too
// deep to be worth it, and the engine runs in the destination.
constexpr std::size_t kChainNameBytes = 250;
constexpr std::size_t kLeastChainName = 32;
// Room kept for the folder entries of the moves up, on a destination the
// engine filled: at 4 KiB a folder block, some thousands of names.
constexpr std::uint64_t kReserveBytes = 1 << 20;
constexpr std::string_view kReserveName = "room-for-names";
constexpr std::string_view kRecordKey = "destination";
// The destination's volume (its file system's UUID, where it tells one) and
// the folder's index on it: another volume mounted at the same path later is
// told from the one the chain is on.
constexpr std::string_view kRecordVolumeKey = "volumeUuid";
constexpr std::string_view kRecordFolderKey = "folderIndex";

platform::OpenOptions folder_options() {
  platform::OpenOptions o;
  o.directory = true;
  return o;
}

// The levels below the top that put the deepest folder's path past the
// engine's buffer whatever the destination's own path.
std::size_t chain_depth(std::size_t name_bytes) {
  const std::size_t below_top = kEngineCwdBytes - (kTestDiskWorkFolderName.size() + 1);
  return (below_top + name_bytes) / (name_bytes + 1);
}

TestDiskError io(std::string_view context, const std::string& path, IoError error) {
  return TestDiskError::io_at(std::string(context), path, std::move(error));
}

// The destination's path leaves the engine too little room for names.
Result<void, TestDiskError> check_name_room(const std::string& destination) {
  if (destination.size() + 1 + kTestDiskLeastNameRoom <= kEngineNameBytes) return {};
  return Err(TestDiskError(TestDiskError::InvalidInput{
      "recovery destination", destination,
      "on this drive the undelete engine names each file from the folder's whole path, which leaves it too little "
      "room for the files' own names; choose a folder nearer the top of the drive"}));
}

Result<void, IoError> write_record(Env& env, const Fd& job_directory, const RecordedFolder& destination) {
  json::Value fields = json::Value::object({});
  add_recorded_folder(fields, destination);
  std::string text = json::to_text(fields);
  auto opened = env.open_at(job_directory, std::string(kTestDiskWorkRecordName), platform::OpenOptions::new_private_file());
  if (!opened.ok()) return Err(std::move(opened).error());
  HOLVEN_TRY(env.write_all(*opened, text.data(), text.size()));
  HOLVEN_TRY(env.flush(*opened));
  return env.flush(job_directory);
}

// The folder the record names; none when it is not one of ours.
std::optional<RecordedFolder> read_record(Env& env, const Fd& record) {
  std::string text(16384, '\0');
  auto read = platform::read_fully(env, record, text.data(), text.size());
  if (!read.ok() || *read == text.size()) return std::nullopt;
  text.resize(*read);
  auto parsed = json::parse_document(text);
  if (!parsed.ok()) return std::nullopt;
  return recorded_folder_in(*parsed);
}

bool all_w(std::string_view name) { return !name.empty() && name.find_first_not_of('w') == std::string_view::npos; }

}  // namespace

Result<TestDiskWorkFolder, TestDiskError> TestDiskWorkFolder::create(Env& env, const std::string& destination,
                                                                      const std::string& job_directory) {
  TestDiskWorkFolder folder;
  folder.env_ = &env;
  folder.destination_ = destination;
  auto opened = env.open(destination, folder_options());
  if (!opened.ok()) return Err(io("open TestDisk recovery destination", destination, opened.error()));
  folder.destination_fd_ = std::move(opened).value();

  auto type = env.filesystem_type(folder.destination_fd_);
  if (!type.ok()) return Err(io("inspect TestDisk recovery destination", destination, type.error()));
  auto name_max = env.name_max(folder.destination_fd_);
  const std::size_t longest = name_max.ok() ? static_cast<std::size_t>(*name_max) : kEngineNameBytes;
  folder.name_bytes_ = std::min(kChainNameBytes, longest);
  if (*type == platform::kFuseFilesystemMagic || folder.name_bytes_ < kLeastChainName) {
    HOLVEN_TRY(check_name_room(destination));
    folder.names_from_ = destination;
    return folder;
  }

  auto record_folder = env.open(job_directory, folder_options());
  if (!record_folder.ok()) return Err(io("open TestDisk job directory", job_directory, record_folder.error()));
  folder.job_directory_fd_ = std::move(record_folder).value();
  auto identity = recorded_folder_of(env, folder.destination_fd_, destination);
  if (!identity.ok()) return Err(io("inspect TestDisk recovery destination", destination, identity.error()));
  if (auto written = write_record(env, folder.job_directory_fd_, *identity); !written.ok()) {
    (void)env.remove_file_at(folder.job_directory_fd_, std::string(kTestDiskWorkRecordName));
    return Err(io("record TestDisk working folder", job_directory, written.error()));
  }

  const std::string link_name(folder.name_bytes_, 'w');
  const std::size_t depth = chain_depth(folder.name_bytes_);
  folder.chain_.reserve(depth + 1);
  for (std::size_t level = 0; level <= depth; ++level) {
    const Fd& parent = level == 0 ? folder.destination_fd_ : folder.chain_.back();
    const std::string name = level == 0 ? std::string(kTestDiskWorkFolderName) : link_name;
    auto made = env.create_directory_at(parent, name, 0700);
    Result<Fd, IoError> next = made.ok() ? env.open_at(parent, name, folder_options()) : Err(made.error());
    if (!next.ok()) {
      if (made.ok()) (void)env.remove_directory_at(parent, name);
      // A chain made in part goes again (nothing is in it yet), and with it
      // the record. A file system that refuses the chain's depth has the
      // engine run in the destination.
      const IoError error = next.error();
      (void)folder.empty_out();
      if (error.os_code == ENAMETOOLONG) {
        HOLVEN_TRY(check_name_room(destination));
        folder.names_from_ = destination;
        return folder;
      }
      return Err(io("create TestDisk working folder", destination, error));
    }
    folder.chain_.push_back(std::move(next).value());
  }
  folder.names_from_ = ".";
  // Without room for it (or where it cannot be allocated) the run goes on.
  auto reserve = env.open_at(folder.chain_.front(), std::string(kReserveName), platform::OpenOptions::new_private_file());
  if (reserve.ok() && !env.allocate(*reserve, kReserveBytes).ok()) {
    (void)env.remove_file_at(folder.chain_.front(), std::string(kReserveName));
  }
  return folder;
}

std::string TestDiskWorkFolder::working_directory() const {
  const Fd& where = chain_.empty() ? destination_fd_ : chain_.back();
  return where.valid() ? "/proc/self/fd/" + std::to_string(where.get()) : std::string();
}

std::vector<TestDiskStrandedEntry> TestDiskWorkFolder::empty_out() {
  std::vector<TestDiskStrandedEntry> stranded;
  if (env_ == nullptr) return stranded;
  Env& env = *env_;
  if (!chain_.empty()) {
    // The reserve's blocks are free for the moves once the removal is
    // committed (ext4 reuses a freed block only then).
    if (env.remove_file_at(chain_.front(), std::string(kReserveName)).ok()) (void)env.flush(chain_.front());
    auto entries = env.list_open_directory(chain_.back());
    if (!entries.ok()) return {{std::string(kTestDiskWorkFolderName), entries.error()}};
    for (const platform::DirEntry& entry : *entries) {
      if (entry.name == "." || entry.name == "..") continue;
      auto moved = naming::rename_no_replace_at(env, chain_.back(), entry.name, destination_fd_, entry.name);
      if (!moved.ok()) {
        stranded.push_back({entry.name, moved.error()});
      }
    }
    if (!stranded.empty()) return stranded;
    // Deepest first: each folder is empty once the one below it has gone. A
    // folder that will not go keeps the record: a later emptying tries again.
    const std::string link_name(name_bytes_, 'w');
    for (std::size_t level = chain_.size(); level-- > 0;) {
      const Fd& parent = level == 0 ? destination_fd_ : chain_[level - 1];
      const std::string name = level == 0 ? std::string(kTestDiskWorkFolderName) : link_name;
      if (!env.remove_directory_at(parent, name).ok()) return stranded;
      chain_.pop_back();
    }
    if (!env.flush(destination_fd_).ok()) return stranded;
  }
  if (job_directory_fd_.valid()) {
    if (env.remove_file_at(job_directory_fd_, std::string(kTestDiskWorkRecordName)).ok()) {
      (void)env.flush(job_directory_fd_);
    }
    job_directory_fd_.reset();
  }
  return stranded;
}

Result<std::optional<TestDiskWorkFolder>, TestDiskError> TestDiskWorkFolder::reopen(Env& env,
                                                                                   const std::string& job_directory) {
  TestDiskWorkFolder folder;
  folder.env_ = &env;
  auto held = env.open(job_directory, folder_options());
  if (!held.ok()) {
    if (held.error().kind == IoErrorKind::NotFound) return std::optional<TestDiskWorkFolder>();
    return Err(io("open TestDisk job directory", job_directory, held.error()));
  }
  auto record = env.open_at(*held, std::string(kTestDiskWorkRecordName), platform::OpenOptions::inspect());
  if (!record.ok()) {
    if (record.error().kind == IoErrorKind::NotFound) return std::optional<TestDiskWorkFolder>();
    return Err(io("read TestDisk working folder record", job_directory, record.error()));
  }
  auto recorded = read_record(env, *record);
  if (!recorded) return std::optional<TestDiskWorkFolder>();
  folder.destination_ = recorded->path;
  folder.names_from_ = ".";
  folder.job_directory_fd_ = std::move(held).value();
  // Another drive at the same path is not where the files are: the record
  // stays until their own drive is back.
  HOLVEN_TRY_ASSIGN(folder.destination_fd_, open_recorded_folder(env, *recorded));
  auto top = env.open_at(folder.destination_fd_, std::string(kTestDiskWorkFolderName), folder_options());
  if (!top.ok()) {
    if (top.error().kind != IoErrorKind::NotFound) {
      return Err(io("open TestDisk working folder", folder.destination_, top.error()));
    }
    // The chain went; its record had not.
    (void)folder.empty_out();
    return std::optional<TestDiskWorkFolder>();
  }
  auto info = env.stat(*top);
  if (!info.ok()) return Err(io("inspect TestDisk working folder", folder.destination_, info.error()));
  if (info->owner != env.effective_user_id()) {
    return Err(TestDiskError(TestDiskError::InvalidInput{"TestDisk working folder", folder.destination_,
                                                         "the folder is not this user's"}));
  }
  folder.chain_.push_back(std::move(top).value());
  // Each level holds the next one, a name of "w"s as long as the first; a
  // level whose next one is gone is where an earlier emptying stopped.
  auto entries = env.list_open_directory(folder.chain_.front());
  if (!entries.ok()) return Err(io("list TestDisk working folder", folder.destination_, entries.error()));
  for (const platform::DirEntry& entry : *entries) {
    if (all_w(entry.name)) folder.name_bytes_ = entry.name.size();
  }
  if (folder.name_bytes_ > 0) {
    const std::string link_name(folder.name_bytes_, 'w');
    for (std::size_t level = 1; level <= chain_depth(folder.name_bytes_); ++level) {
      auto next = env.open_at(folder.chain_.back(), link_name, folder_options());
      if (!next.ok()) break;
      folder.chain_.push_back(std::move(next).value());
    }
  }
  return std::optional<TestDiskWorkFolder>(std::move(folder));
}

Result<RecordedFolder, IoError> recorded_folder_of(Env& env, const Fd& folder, std::string path) {
  auto info = env.stat(folder);
  if (!info.ok()) return Err(info.error());
  return RecordedFolder{std::move(path), platform::mounted_file_system_uuid("/proc/self/fd/" + std::to_string(folder.get())),
                        info->inode};
}

void add_recorded_folder(json::Value& record, const RecordedFolder& folder) {
  record.insert(std::string(kRecordKey), path_in_record(folder.path));
  if (folder.index) record.insert(std::string(kRecordFolderKey), std::to_string(*folder.index));
  if (folder.volume_uuid) record.insert(std::string(kRecordVolumeKey), *folder.volume_uuid);
}

std::optional<RecordedFolder> recorded_folder_in(const json::Value& record) {
  if (!record.is_object()) return std::nullopt;
  const json::Value* destination = record.find(kRecordKey);
  if (destination == nullptr || !destination->is_string()) return std::nullopt;
  auto path = path_from_record(destination->as_string());
  if (!path || path->empty() || path->front() != '/') return std::nullopt;
  RecordedFolder out{std::move(*path), std::nullopt, std::nullopt};
  if (const json::Value* uuid = record.find(kRecordVolumeKey); uuid != nullptr && uuid->is_string()) {
    out.volume_uuid = uuid->as_string();
  }
  if (const json::Value* index = record.find(kRecordFolderKey); index != nullptr && index->is_string()) {
    const std::string& digits = index->as_string();
    if (digits.empty() || digits.size() > 20 || digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    out.index = std::stoull(digits);
  }
  return out;
}

Result<Fd, TestDiskError> open_recorded_folder(Env& env, const RecordedFolder& folder) {
  auto opened = env.open(folder.path, folder_options());
  if (!opened.ok()) return Err(io("open TestDisk recovery destination", folder.path, opened.error()));
  auto now = recorded_folder_of(env, *opened, folder.path);
  if (!now.ok()) return Err(io("inspect TestDisk recovery destination", folder.path, now.error()));
  // A record without an identity takes the path's word for it.
  if ((folder.volume_uuid && now->volume_uuid != folder.volume_uuid) || (folder.index && now->index != *folder.index)) {
    return Err(TestDiskError(TestDiskError::InvalidInput{
        "TestDisk recovery destination", folder.path,
        "another drive or folder is at this path now; the files wait on their own drive"}));
  }
  return std::move(opened).value();
}

std::string path_in_record(std::string_view path) {
  return platform::to_hex(reinterpret_cast<const std::uint8_t*>(path.data()), path.size());
}

std::optional<std::string> path_from_record(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = digit(hex[i]);
    int low = digit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

Result<std::optional<TestDiskLeftWorkFolder>, TestDiskError> empty_left_work_folder(Env& env,
                                                                                    const std::string& job_directory) {
  HOLVEN_TRY_ASSIGN(std::optional<TestDiskWorkFolder> left, TestDiskWorkFolder::reopen(env, job_directory));
  if (!left) return std::optional<TestDiskLeftWorkFolder>();
  TestDiskLeftWorkFolder out;
  out.destination = left->destination();
  out.stranded = left->empty_out();
  return std::optional<TestDiskLeftWorkFolder>(std::move(out));
}

}  // namespace holven::engines
