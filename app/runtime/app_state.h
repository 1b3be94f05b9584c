// AppState: the one record of shared state that every command receives. Seven
// shared handles, in this order; copying the record takes one more reference
// to each of the same seven objects and copies nothing deeply, so a task or
// worker that outlives its call sees the same connection, registry, caches,
// path, counter and key as everyone else.
//
// Each of the four mutexes is poisoned for good when a holder fails while it
// holds it (see PoisonableMutex); callers turn that into their own fixed
// "... is unavailable" message. The path and the key never change and are
// read without a lock.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "app/analysis/record/analysis_cache.h"
#include "app/catalog/connection.h"
#include "app/runtime/operation_registry.h"
#include "app/storage/source_cache.h"
#include "src/core/poisonable_mutex.h"

namespace holven::shell {

using SelectionKey = std::array<std::uint8_t, 32>;
// The one catalog connection, used only while its mutex is held.
using CatalogHandle = std::shared_ptr<PoisonableMutex<catalog::Connection>>;

struct AppState {
  CatalogHandle catalog;
  std::shared_ptr<PoisonableMutex<jobs::OperationRegistry>> operations;
  std::shared_ptr<PoisonableMutex<analysis::AnalysisCache>> analyses;
  std::shared_ptr<PoisonableMutex<SourceCache>> sources;
  std::shared_ptr<const std::string> jobs_root;  // <data folder>/recovery-jobs, not created here
  std::shared_ptr<std::atomic<std::uint64_t>> operation_sequence;  // starts at 1
  std::shared_ptr<const SelectionKey> selection_key;  // drawn once per run

  // The next operation number: the counter's value before one atomic
  // increment, so a run's first operation carries 1.
  std::uint64_t next_operation_number() const { return operation_sequence->fetch_add(1); }
};

}  // namespace holven::shell
