// AnalysisCache: the completed filesystem analyses of this run, by analysis
// job id, at most 16. The application state holds one behind a poisonable
// mutex; it starts empty, and entries leave it only by eviction.
//
// Which entry an insertion evicts is whichever the map yields first: no
// caller may rely on any particular entry surviving (an evicted analysis is
// reopened from its durable record). Callers hold the mutex for one
// operation at a time and work on copies.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "app/analysis/record/durable_record.h"

namespace holven::analysis {

inline constexpr std::size_t kAnalysisCacheCapacity = 16;

struct AnalysisCache {
  std::unordered_map<std::string, CompletedAnalysis> entries;

  // A copy of the entry for `job_id`, or nothing.
  std::optional<CompletedAnalysis> find(const std::string& job_id) const {
    auto it = entries.find(job_id);
    if (it == entries.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace holven::analysis
