// FileInfo: what the OS says of one file, read from an open descriptor or from
// a path without following links. FileIdentity: the (device, file index) pair
// that names a file on its machine: the device number st_dev folded to 32
// bits the way the kernel's new_encode_dev does, and st_ino.
#pragma once

#include <cstdint>

namespace holven::platform {

enum class FileType { Regular, Directory, Symlink, Fifo, Socket, CharDevice, BlockDevice, Other };

struct FileIdentity {
  std::uint32_t device = 0;  // fold_device_serial(st_dev)
  std::uint64_t file_index = 0;
  bool operator==(const FileIdentity&) const = default;
};

struct FileInfo {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::int64_t modified_unix_ms = 0;  // may be negative for pre-1970 times
  std::uint32_t mode = 0;             // permission bits
  std::uint64_t device = 0;           // raw st_dev
  std::uint64_t inode = 0;
  std::uint64_t link_count = 0;
  std::int64_t modified_ns = 0;  // full-precision modification time, for change checks
  std::uint32_t owner = 0;       // st_uid
  std::uint32_t group = 0;       // st_gid

  bool is_regular() const { return type == FileType::Regular; }
  bool is_directory() const { return type == FileType::Directory; }
  bool is_symlink() const { return type == FileType::Symlink; }
  FileIdentity identity() const;
};

// The kernel's new_encode_dev: minor low byte, major << 8, rest of minor << 12.
std::uint32_t fold_device_serial(std::uint64_t st_dev);

}  // namespace holven::platform
