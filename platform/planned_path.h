// planned_path: where an absolute path will lie once its missing levels are
// created. The nearest existing ancestor is canonicalised (links resolved) and
// the missing components are appended, "." and ".." resolved by name below it.
// Used for recovery destinations and the application data folder, which may
// not exist yet when they are checked.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "platform/env.h"
#include "platform/io_error.h"

namespace holven::platform {

// The non-empty components of a path as owned texts, "." dropped.
std::vector<std::string> owned_components(std::string_view path);
// "/" followed by the components joined with "/" ("/" for none).
std::string path_of_components(const std::vector<std::string>& parts);

// REQUIRES: `absolute` starts with "/". Fails with InvalidInput when no
// ancestor can be resolved.
Result<std::string, IoError> planned_path(Env& env, std::string absolute);

}  // namespace holven::platform
