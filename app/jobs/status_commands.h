// The application status commands: what this installation can do, asked by
// the page before anything starts. Both are read-only and never fail; the
// engines are looked up (and hashed) anew on every call.
#pragma once

#include <string_view>

#include "app/records/replies.h"
#include "app/runtime/application.h"

namespace holven::jobs {

// The refusal of the two commands that would act on the macOS helper.
inline constexpr std::string_view kNoMacosHelper = "This build does not include the signed macOS recovery helper";

// Version, platform, the two packaged engines and the privacy statement. An
// engine that cannot be found or verified is reported unavailable.
records::AppStatus get_app_status(const shell::ApplicationHandle& app);

records::HelperStatus get_macos_helper_status();

}  // namespace holven::jobs
