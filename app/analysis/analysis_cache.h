// AnalysisCache: the completed filesystem analyses of this run, by analysis
// job id, at most 16. The application state holds one behind a poisonable
// mutex; it starts empty.
#pragma once

namespace holven::analysis {

struct AnalysisCache {};

}  // namespace holven::analysis
