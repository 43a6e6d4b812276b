#pragma once

// The peak resident memory of this process so far, for tests that show a refusal came before an
// allocation.

#include <cstddef>
#include <fstream>
#include <string>

namespace varnik::testing {

// In bytes; 0 where /proc does not tell.
inline std::size_t peak_resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoull(line.substr(6)) * 1024;
        }
    }
    return 0;
}

}  // namespace varnik::testing
