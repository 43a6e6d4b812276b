#pragma once

// The library's diagnostic log: spdlog's default logger on standard error, level information
// unless VARNIK_LOG names another (trace, debug, info, warn, error, off). Messages are fixed texts
// followed by key=value fields. Secrets are never logged.
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace varnik::log {

// Applies VARNIK_LOG once; cheap to call again.
void init();

// Text from the other device made fit for one log line (and for a terminal that shows it): C0
// controls, DEL and C1 controls (U+0080–U+009F) and the Unicode controls that reorder a line
// (U+202A–U+202E, U+2066–U+2069) become escapes (\n, \r, \t, \xHH, \u202e); a backslash becomes
// \\ so that an escape cannot be faked; bytes that are not UTF-8 become \xHH. Everything else is
// kept as it is.
std::string escaped(std::string_view text);

}  // namespace varnik::log
