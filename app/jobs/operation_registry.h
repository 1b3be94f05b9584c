// OperationRegistry: the cancel flags of running operations, keyed by
// operation key (a scan's job id, "recovery:<job id>", an analysis job id,
// "filesystem-recovery:<job id>"). The application state holds one behind a
// poisonable mutex; a worker keeps its own reference to its flag and polls it
// between units of work, so cancelling never waits for the worker.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>

namespace holven::jobs {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;
using OperationRegistry = std::map<std::string, CancelFlag>;

}  // namespace holven::jobs
