// The TestDisk test images (make_images.sh), built once per test program
// into a private directory, and the TestDisk binary the tests drive.
#pragma once

#include <string>

namespace holven::testing {

// The directory holding the images make_images.sh names (mode 0444);
// fails the current test when they cannot be built.
const std::string& testdisk_images();
// Builds the images with the bare NTFS one (root and ntfs-3g) into `dir`.
bool build_testdisk_images_with_ntfs(const std::string& dir);
// Builds the three NTFS images whose partition name or label holds brackets
// (root and ntfs-3g) into `dir`.
bool build_bracketed_ntfs_images(const std::string& dir);
// Builds the four images whose label reads unlike a label (mbr-lead,
// mbr-trail, mbr-break, mbr-chs) into `dir` (root and ntfs-3g).
bool build_labelled_images(const std::string& dir);
// Builds fill.img (120 deleted files of 1 MiB, half at the root, half in
// docs/; each kept beside it as fill.<path with "/" as "__">) into `dir`
// (root and ntfs-3g).
bool build_filling_ntfs_image(const std::string& dir);
// Builds deep.img (deleted files at growing depths, each kept as
// deep-<len>.bin with its path inside the volume in deep-<len>.path) into
// `dir` (root and ntfs-3g).
bool build_deep_ntfs_image(const std::string& dir);
// Builds tree.img (deleted files at the root and in nested folders: text,
// random bytes, a file mostly of zeros) into `dir` (root and ntfs-3g); each
// file's bytes stay beside it as tree.<path with "/" as "__">, and tree.list
// names the paths inside the volume, one a line.
bool build_tree_ntfs_image(const std::string& dir);
// Builds names.img (deleted files whose names a destination may make one or
// refuse: a burst of photos in a long folder path, names that differ only by
// case, names over 255 bytes sharing their first 255, names Windows refuses)
// into `dir` (root and ntfs-3g); names.list names their paths, one a line,
// and each file's bytes stay beside it as names.<path with "/" as "__">, or
// names.long<line> where that is too long.
// Without the names over 255 bytes when `long_names` is false.
bool build_names_ntfs_image(const std::string& dir, bool long_names = true);
// The TestDisk executable to run.
std::string testdisk_executable();
// Whether `line` is one of the forms an analysis's status line takes
// (src/engines/testdisk/status_line.h): "Reading the partition table…",
// "Searching: 25 %", "Searching deeper: 25 %", either with "; found …",
// "Found: …".
bool is_analysis_status_line(const std::string& line);

}  // namespace holven::testing
