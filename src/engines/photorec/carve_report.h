// The engine's own record of the files it finished: the carve report
// "report.xml" it keeps in its first result directory (<output>/recovered.1).
//
// Measured on the packaged engine: the report is created with the first
// result directory and gains one <fileobject> element, flushed, each time a
// file is finished and closed. A file still being written is not in it.
// On SIGKILL of its group (how a run is stopped) the report keeps every
// element written so far; on SIGTERM, SIGINT or SIGHUP the engine logs the
// signal and exits without closing the report either; at the out-of-space
// prompt it has deleted the unfinished file and the report lists the rest.
// The root element is closed only by a run that ends by itself.
//
// Names in the report: a file of the report's own directory by its bare
// name, any other by the full path the engine was given.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "src/engines/photorec/photorec_error.h"

namespace holven::engines {

// The files a report records as finished, each as its path below the
// output directory ("recovered.3/f0012345.jpg"). Only whole elements count:
// one cut off by the stop names nothing.
std::set<std::string> finished_files_in_report(std::string_view report, std::string_view output_directory);

// The finished files of result directories `first_index` and later, from
// the report of the run in `output_directory`; none when the engine wrote
// no report.
Result<std::optional<std::set<std::string>>, PhotoRecError> read_finished_files(platform::Env& env,
                                                                                const std::string& output_directory,
                                                                                std::uint64_t first_index);

}  // namespace holven::engines
