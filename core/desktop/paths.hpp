#pragma once

#include <filesystem>
#include <optional>

namespace varnik::desktop {

// "Varnik" inside $APPDATA, else $XDG_DATA_HOME, else $HOME/.local/share; created with its
// missing parents. Nothing when none of the variables is set or the folder cannot be created.
std::optional<std::filesystem::path> data_folder();

// "Downloads" inside $USERPROFILE, else $HOME; created like the data folder.
std::optional<std::filesystem::path> downloads_folder();

// data_folder() / "unattended.bin", or nothing without a data folder.
std::optional<std::filesystem::path> unattended_record_path();

// The value of an environment variable as a platform path (wide on Windows), empty values kept.
// Implemented once per platform.
std::optional<std::filesystem::path> environment_path(const char* name);

}  // namespace varnik::desktop
