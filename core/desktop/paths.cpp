#include "desktop/paths.hpp"

#include <system_error>

namespace varnik::desktop {
namespace {

namespace fs = std::filesystem;

// Creates the folder with its missing parents; an existing folder is fine, anything else that is
// in the way (a file, a permission problem) means there is no folder.
std::optional<fs::path> created(fs::path folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error)) {
        return std::nullopt;
    }
    return folder;
}

}  // namespace

std::optional<fs::path> data_folder() {
    std::optional<fs::path> base = environment_path("APPDATA");
    if (!base) {
        base = environment_path("XDG_DATA_HOME");
    }
    if (!base) {
        if (auto home = environment_path("HOME")) {
            base = *home / ".local" / "share";
        }
    }
    if (!base) {
        return std::nullopt;
    }
    return created(*base / "Varnik");
}

std::optional<fs::path> downloads_folder() {
    std::optional<fs::path> home = environment_path("USERPROFILE");
    if (!home) {
        home = environment_path("HOME");
    }
    if (!home) {
        return std::nullopt;
    }
    return created(*home / "Downloads");
}

std::optional<fs::path> unattended_record_path() {
    auto folder = data_folder();
    if (!folder) {
        return std::nullopt;
    }
    return *folder / "unattended.bin";
}

}  // namespace varnik::desktop
