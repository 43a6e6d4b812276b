#pragma once

// A private temporary home for the length of one test: the folder variables (APPDATA,
// XDG_DATA_HOME, HOME, USERPROFILE) are unset, HOME points into a fresh temporary tree, and
// everything is put back and removed afterwards.

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace varnik::testing {

class TempHome {
  public:
    static constexpr std::array<const char*, 4> folder_variables = {"APPDATA", "XDG_DATA_HOME",
                                                                    "HOME", "USERPROFILE"};

    TempHome() {
        for (std::size_t i = 0; i < folder_variables.size(); ++i) {
            if (const char* value = std::getenv(folder_variables[i])) {
                saved_[i] = value;
            }
            ::unsetenv(folder_variables[i]);
        }
        std::string pattern =
            (std::filesystem::temp_directory_path() / "varnik-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            root_ = pattern;
        }
        ::setenv("HOME", (root_ / "home").c_str(), 1);
    }

    ~TempHome() {
        for (std::size_t i = 0; i < folder_variables.size(); ++i) {
            if (saved_[i]) {
                ::setenv(folder_variables[i], saved_[i]->c_str(), 1);
            } else {
                ::unsetenv(folder_variables[i]);
            }
        }
        std::error_code ignored;
        if (!root_.empty()) {
            std::filesystem::remove_all(root_, ignored);
        }
    }

    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    bool ok() const { return !root_.empty(); }
    const std::filesystem::path& root() const { return root_; }
    // The data folder that HOME selects.
    std::filesystem::path data_folder() const {
        return root_ / "home" / ".local" / "share" / "Varnik";
    }

  private:
    std::array<std::optional<std::string>, 4> saved_;
    std::filesystem::path root_;
};

}  // namespace varnik::testing
