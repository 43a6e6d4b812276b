#include "common/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace varnik::log {

void init() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto level = spdlog::level::info;
        if (const char* wanted = std::getenv("VARNIK_LOG"); wanted != nullptr && *wanted != '\0') {
            level = spdlog::level::from_str(wanted);
        }
        spdlog::set_default_logger(spdlog::stderr_color_mt("varnik"));
        spdlog::set_level(level);
    });
}

}  // namespace varnik::log
