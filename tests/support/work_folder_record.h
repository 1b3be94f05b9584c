// The record an undelete leaves in its job folder naming the output folder
// its engine wrote into, as a run cut off before it could settle leaves it
// (the path alone, no identity of the folder).
#pragma once

#include <cstdint>
#include <string>

#include "platform/sha256.h"

namespace holven::testing {

inline std::string work_folder_record(const std::string& output) {
  return "{\"destination\":\"" +
         platform::to_hex(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()) + "\"}";
}

}  // namespace holven::testing
