// The window rows' name for the shared stranger of tests/support.
#pragma once

#include "tests/support/other_user.h"

namespace holven::window_testing {

using testing::kOtherUid;
using testing::OtherUser;

}  // namespace holven::window_testing
