// BrokerContext: what the elevated broker knows once it accepted a request
// (built after every check of the request passed; read by the status writer
// and the acquisition), and BrokerMachine, how it reaches the machine.
#pragma once

#include <cstdint>
#include <string>

#include "app/storage/destination_checks.h"
#include "app/storage/output_directories.h"
#include "app/storage/storage_access.h"

namespace holven::broker {

struct BrokerMachine {
  platform::Env* env = nullptr;
  storage::StorageAccess storage;
  storage::DestinationAccess destinations;

  static BrokerMachine process(platform::Env& env);
};

struct BrokerContext {
  RecoveryDestinationIdentity workspace;
  storage::OutputDirectoryBinding control_directory;
  std::string source_media_identity;
  std::string control_path;
  std::string job_id;
  std::string request_id;
  std::uint64_t source_capacity_bytes = 0;

  storage::SourceMediaBinding source_medium() const { return {source_media_identity, source_capacity_bytes}; }
};

}  // namespace holven::broker
