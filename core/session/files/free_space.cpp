/*
 * Decides whether a volume has room for the incoming bytes while keeping a reserve free. The
 * folder overload reads the volume's figures and passes them to the arithmetic one; an empty
 * result means there is room, a text gives the reason for refusing.
 */
#include "session/files/free_space.hpp"

#include <algorithm>
#include <system_error>

namespace varnik::session::files {

namespace {

constexpr std::uint64_t gib = std::uint64_t{1} << 30;

}  // namespace

std::uint64_t free_space_floor(std::uint64_t capacity) {
    // The reserve is a twentieth of the volume but at least 1 GiB: 10 GiB gives 1 GiB, 100 GiB
    // gives 5 GiB.
    return std::max(gib, capacity / 20);
}

std::optional<std::string> free_space_refusal(std::uint64_t capacity, std::uint64_t available,
                                              std::uint64_t incoming) {
    const std::uint64_t floor = free_space_floor(capacity);
    // Written as a subtraction from what is free, so that no sum can wrap.
    if (available >= floor && available - floor >= incoming) {
        // With 100 GiB in total and 12 GiB free, 7 GiB still fit and one byte more does not.
        return std::nullopt;
    }
    return std::to_string(incoming) + " bytes would leave less than the " + std::to_string(floor) +
           " bytes that must stay free (" + std::to_string(available) + " are free)";
}

std::optional<std::string> free_space_refusal(const std::filesystem::path& folder,
                                              std::uint64_t incoming) {
    std::error_code error;
    const std::filesystem::space_info space = std::filesystem::space(folder, error);
    // A figure that cannot be determined is reported as -1, the largest value, and would otherwise
    // pass as ample space.
    if (error || space.capacity == static_cast<std::uintmax_t>(-1) ||
        space.available == static_cast<std::uintmax_t>(-1)) {
        return "the free space of the folder cannot be read: " +
               (error ? error.message() : std::string("unknown"));
    }
    return free_space_refusal(space.capacity, space.available, incoming);
}

}  // namespace varnik::session::files
