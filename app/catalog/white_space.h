// The catalog's white space is the shared Unicode one (src/core/white_space.h).
#pragma once

#include "src/core/white_space.h"

namespace holven::catalog {

using holven::is_blank;
using holven::is_white_space;
using holven::split_white_space;
using holven::trim_white_space;

}  // namespace holven::catalog
