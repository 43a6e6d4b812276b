#pragma once

// The library's diagnostic log: spdlog's default logger on standard error, level information
// unless VARNIK_LOG names another (trace, debug, info, warn, error, off). Messages are fixed texts
// followed by key=value fields. Secrets are never logged.
#include <spdlog/spdlog.h>

namespace varnik::log {

// Applies VARNIK_LOG once; cheap to call again.
void init();

}  // namespace varnik::log
