// BrokerContext: what the elevated broker knows once it accepted a request
// (built after every check of the request passed; read by the status writer
// and the acquisition), and BrokerMachine, how it reaches the machine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/storage/destination_checks.h"
#include "app/storage/output_directories.h"
#include "app/storage/restore_record.h"
#include "app/storage/storage_access.h"

namespace holven::broker {

struct BrokerMachine {
  platform::Env* env = nullptr;
  storage::StorageAccess storage;
  storage::DestinationAccess destinations;
  // The root-owned folder of mount facts (see restore_record.h).
  std::string restore_store = std::string(storage::kRestoreFactStorePath);

  static BrokerMachine process(platform::Env& env);
};

struct BrokerContext {
  RecoveryDestinationIdentity workspace;
  storage::OutputDirectoryBinding control_directory;
  // The control folder, held since acceptance (and flock'ed for the broker's
  // life): every file of the folder is reached through it, never by path.
  std::shared_ptr<const platform::Fd> control_folder;
  std::string source_media_identity;
  std::string control_path;
  std::string job_id;
  std::string request_id;
  std::uint64_t source_capacity_bytes = 0;
  // The root store, opened at acceptance (where the request was consumed).
  std::optional<storage::RestoreFactStore> store;

  storage::SourceMediaBinding source_medium() const { return {source_media_identity, source_capacity_bytes}; }
};

}  // namespace holven::broker
