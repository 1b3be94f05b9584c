// ForwardingEnv: an Env that passes every call to another Env. Wrappers
// derive from it and override only the calls they interfere with (FaultEnv
// fails chosen calls; tests make a file change or appear at one precise call).
#pragma once

#include "platform/env.h"

namespace holven::platform {

// Hands each call, arguments and result unchanged, to the Env it was built on, so a subclass
// starts with the full behaviour of that Env and replaces single calls. Interception works only
// from the outside: base_ is not told of the wrapper, so when it carries out one call by means of
// another of its own, an override of the second is not consulted. No method here goes through a
// sibling either, so overriding one call leaves its variants as they were. The only state is the
// reference to the wrapped Env.
class ForwardingEnv : public Env {
 public:
  // Keeps a reference and takes no ownership, so the Env passed in must outlive this object. It
  // may itself be a wrapper: seen as an Env&, one ForwardingEnv can stand on another, and a call
  // then meets the outer one first.
  explicit ForwardingEnv(Env& base) : base_(base) {}

  // A subclass that must see every open has to override open_at as well: an override of this one
  // leaves opens by name under a held folder going straight to base_.
  Result<Fd, IoError> open(const std::string& path, const OpenOptions& options) override { return base_.open(path, options); }
  Result<Fd, IoError> open_at(const Fd& dir, const std::string& name, const OpenOptions& options) override { return base_.open_at(dir, name, options); }
  Result<FileInfo, IoError> stat(const Fd& fd) override { return base_.stat(fd); }
  Result<FileInfo, IoError> stat_no_follow(const std::string& path) override { return base_.stat_no_follow(path); }
  Result<std::string, IoError> final_path(const Fd& fd) override { return base_.final_path(fd); }
  // The count from base_ comes back as it is, so a caller sees a short read just as it would
  // without the wrapper. To shorten or fail reads in general, override read_at too.
  Result<std::size_t, IoError> read(const Fd& fd, void* buffer, std::size_t len) override { return base_.read(fd, buffer, len); }
  Result<std::size_t, IoError> read_at(const Fd& fd, void* buffer, std::size_t len, std::uint64_t offset) override { return base_.read_at(fd, buffer, len, offset); }
  Result<void, IoError> write_all(const Fd& fd, const void* data, std::size_t len) override { return base_.write_all(fd, data, len); }
  Result<void, IoError> write_all_at(const Fd& fd, const void* data, std::size_t len, std::uint64_t offset) override { return base_.write_all_at(fd, data, len, offset); }
  // flush, flush_data, sync_directory and sync_filesystem are forwarded apart from each other. A
  // subclass that fails or records flushing sees only those it overrides; with flush alone it
  // misses whatever is made durable through sync_filesystem.
  Result<void, IoError> flush(const Fd& fd) override { return base_.flush(fd); }
  Result<void, IoError> flush_data(const Fd& fd) override { return base_.flush_data(fd); }
  Result<void, IoError> set_size(const Fd& fd, std::uint64_t size) override { return base_.set_size(fd, size); }
  Result<void, IoError> make_read_only(const Fd& fd) override { return base_.make_read_only(fd); }
  Result<void, IoError> create_directory(const std::string& path, std::uint32_t mode) override { return base_.create_directory(path, mode); }
  Result<std::vector<DirEntry>, IoError> list_directory(const std::string& path) override { return base_.list_directory(path); }
  Result<std::vector<DirEntry>, IoError> list_open_directory(const Fd& dir) override { return base_.list_open_directory(dir); }
  Result<EntryFacts, IoError> entry_facts_at(const Fd& dir, const std::string& name) override { return base_.entry_facts_at(dir, name); }
  Result<void, IoError> remove_file(const std::string& path) override { return base_.remove_file(path); }
  Result<void, IoError> remove_directory(const std::string& path) override { return base_.remove_directory(path); }
  Result<void, IoError> rename_replace(const std::string& from, const std::string& to) override { return base_.rename_replace(from, to); }
  Result<void, IoError> sync_directory(const std::string& path) override { return base_.sync_directory(path); }
  Result<std::string, IoError> canonical_path(const std::string& path) override { return base_.canonical_path(path); }
  Result<SpaceInfo, IoError> free_space(const std::string& path) override { return base_.free_space(path); }
  // The clock calls are forwarded separately. A subclass that sets the time by hand overrides each
  // one its callers read, or a faked now_unix_ms stands beside a system_time still taken from
  // base_.
  std::uint64_t now_unix_ms() override { return base_.now_unix_ms(); }
  std::chrono::system_clock::time_point system_time() override { return base_.system_time(); }
  std::uint64_t steady_ms() override { return base_.steady_ms(); }
  Result<void, IoError> random_bytes(void* buffer, std::size_t len) override { return base_.random_bytes(buffer, len); }
  std::optional<std::string> environment_variable(const std::string& name) override { return base_.environment_variable(name); }
  Result<std::string, IoError> executable_path() override { return base_.executable_path(); }
  Result<void, IoError> allocate(const Fd& fd, std::uint64_t size) override { return base_.allocate(fd, size); }
  DevicePresence device_presence(const Fd& fd) override { return base_.device_presence(fd); }
  std::uint64_t process_id() override { return base_.process_id(); }
  Result<void, IoError> start_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    return base_.start_writeback(fd, offset, length);
  }
  Result<void, IoError> finish_writeback(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    return base_.finish_writeback(fd, offset, length);
  }
  void release_cached(const Fd& fd, std::uint64_t offset, std::uint64_t length) override {
    base_.release_cached(fd, offset, length);
  }
  bool process_is_elevated() override { return base_.process_is_elevated(); }
  std::string elevation_launcher_path() override { return base_.elevation_launcher_path(); }
  bool may_read(const std::string& path) override { return base_.may_read(path); }
  Result<void, IoError> set_permissions(const Fd& fd, std::uint32_t mode) override { return base_.set_permissions(fd, mode); }
  Result<std::optional<std::uint32_t>, IoError> ntfs_attributes(const Fd& fd) override { return base_.ntfs_attributes(fd); }
  Result<void, IoError> set_ntfs_attributes(const Fd& fd, std::uint32_t attributes) override {
    return base_.set_ntfs_attributes(fd, attributes);
  }
  Result<void, IoError> set_owner_like(const Fd& fd, const std::string& reference) override {
    return base_.set_owner_like(fd, reference);
  }
  Result<bool, IoError> try_lock_exclusive(const Fd& fd) override { return base_.try_lock_exclusive(fd); }
  // The reader is made by base_, which gets the descriptor and not this object. Overrides of read
  // and read_at therefore have no hold on what is read through it; a subclass that must interfere
  // there overrides this call too.
  std::optional<DirectReader> open_direct_reader(const Fd& fd) override { return base_.open_direct_reader(fd); }
  std::uint32_t effective_user_id() override { return base_.effective_user_id(); }
  Result<void, IoError> set_owner(const Fd& fd, std::uint32_t owner, std::uint32_t group) override {
    return base_.set_owner(fd, owner, group);
  }
  Result<FileInfo, IoError> stat_at(const Fd& dir, const std::string& name) override { return base_.stat_at(dir, name); }
  Result<void, IoError> remove_file_at(const Fd& dir, const std::string& name) override {
    return base_.remove_file_at(dir, name);
  }
  Result<void, IoError> remove_directory_at(const Fd& dir, const std::string& name) override {
    return base_.remove_directory_at(dir, name);
  }
  Result<void, IoError> create_directory_at(const Fd& dir, const std::string& name, std::uint32_t mode) override {
    return base_.create_directory_at(dir, name, mode);
  }
  // This call, rename_no_replace_flag_at, rename_at, link_at and the path form rename_replace each
  // reach base_ on their own. A test that makes a target appear just before a rename has to
  // override the very variant its subject calls.
  Result<void, IoError> rename_replace_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                          const std::string& to) override {
    return base_.rename_replace_at(from_dir, from, to_dir, to);
  }
  Result<void, IoError> rename_no_replace_flag_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                                  const std::string& to) override {
    return base_.rename_no_replace_flag_at(from_dir, from, to_dir, to);
  }
  Result<void, IoError> rename_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                  const std::string& to) override {
    return base_.rename_at(from_dir, from, to_dir, to);
  }
  Result<void, IoError> link_at(const Fd& from_dir, const std::string& from, const Fd& to_dir,
                                const std::string& to) override {
    return base_.link_at(from_dir, from, to_dir, to);
  }
  Result<MountPlacement, IoError> mount_placement(const Fd& fd) override { return base_.mount_placement(fd); }
  Result<void, IoError> unmount_at(const Fd& dir, const std::string& name) override {
    return base_.unmount_at(dir, name);
  }
  Result<void, IoError> lock_shared(const Fd& fd) override { return base_.lock_shared(fd); }
  // Bytes copied this way do not pass through this object's read and write_all, so a subclass that
  // alters or counts data there does not see them.
  Result<std::size_t, IoError> copy_file_range(const Fd& in, const Fd& out, std::size_t len) override {
    return base_.copy_file_range(in, out, len);
  }
  Result<std::uint64_t, IoError> filesystem_type(const Fd& fd) override { return base_.filesystem_type(fd); }
  Result<void, IoError> sync_filesystem(const Fd& fd) override { return base_.sync_filesystem(fd); }
  Result<std::optional<std::uint64_t>, IoError> seek_file(const Fd& fd, std::uint64_t from,
                                                          SeekTarget target) override {
    return base_.seek_file(fd, from, target);
  }
  Result<std::uint64_t, IoError> name_max(const Fd& fd) override { return base_.name_max(fd); }

 protected:
  // Protected so that an override can do its own part and then pass the call on, as in
  // base_.flush(fd); calling its own flush(fd) instead would recurse without end.
  Env& base_;
};

}  // namespace holven::platform
