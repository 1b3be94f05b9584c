// Small helpers of the analysis tests: images with a known byte pattern,
// read-only marks, and valid partition candidates.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "src/engines/testdisk/partition_candidate.h"
#include "tests/support/temp_dir.h"

namespace holven::analysis::test {

// Byte i of every pattern image.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 7 + 3) & 0xff); }

inline std::string pattern(std::uint64_t size) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = pattern_byte(i);
  return bytes;
}

// dir/name holding the pattern, read-only.
inline std::string sealed_image(const holven::testing::TempDir& dir, const std::string& name, std::uint64_t size) {
  std::string path = dir.write(name, pattern(size));
  ::chmod(path.c_str(), 0444);
  return path;
}

// A valid candidate: 512-byte sectors from `start`, `count` long.
inline engines::TestDiskPartitionCandidate candidate(std::uint64_t start, std::uint64_t count,
                                                     std::optional<std::uint32_t> index = std::nullopt) {
  engines::TestDiskPartitionCandidate c;
  c.id = engines::testdisk_candidate_id(start, count);
  c.index = index;
  c.status = engines::TestDiskPartitionStatus::Primary;
  c.filesystem = engines::TestDiskFilesystem::Ntfs;
  c.start_sector = start;
  c.end_sector = start + count - 1;
  c.sector_count = count;
  c.sector_size = 512;
  c.byte_offset = start * 512;
  c.byte_length = count * 512;
  c.confidence = engines::TestDiskConfidence::High;
  c.found_by = engines::TestDiskPass::PartitionList;
  c.virtual_only = true;
  c.description = "NTFS partition";
  return c;
}

}  // namespace holven::analysis::test
