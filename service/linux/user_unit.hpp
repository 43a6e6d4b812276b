#pragma once
// The systemd user unit that runs the service in the user's graphical session: its text, where
// it lives, and writing and removing it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnik::service {

inline constexpr std::string_view unit_name = "varnik-host.service";

// The unit for the service executable at `service_path`: started with the graphical session,
// restarted whenever it ends, except after a failure it reported itself (exit status 1).
// Nothing for a path systemd cannot start a program from.
std::optional<std::string> user_unit_text(const std::filesystem::path& service_path);

// The folder of the user's own units: $XDG_CONFIG_HOME/systemd/user, else
// $HOME/.config/systemd/user; nothing when neither variable is set.
std::optional<std::filesystem::path> user_unit_folder();

// Writes the unit into `folder` (created when missing), whole or not at all. Fails with the
// system's text; also when a unit is already there or the path cannot be used in one.
std::expected<void, std::string> write_user_unit(const std::filesystem::path& folder,
                                                 const std::filesystem::path& service_path);

// Removes the unit and the link that enables it, if one is left. Fails with the system's text,
// also when there is no unit.
std::expected<void, std::string> remove_user_unit(const std::filesystem::path& folder);

}  // namespace varnik::service
