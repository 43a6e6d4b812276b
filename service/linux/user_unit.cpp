#include "linux/user_unit.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace varnik::service {
namespace {

namespace fs = std::filesystem;

// The executable's path as the first word of a unit's command line: in double quotes, with the
// specifier character doubled. systemd takes the executable's path literally otherwise (no
// variables are expanded in it) and refuses one with quotes, backslashes or control characters.
std::optional<std::string> executable_word(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\'' || c == '\\' || byte < 0x20 || byte == 0x7f) {
            return std::nullopt;
        }
        if (c == '%') {
            out += '%';
        }
        out += c;
    }
    out += '"';
    return out;
}

std::string system_text(int error) {
    return std::generic_category().message(error);
}

std::optional<fs::path> environment_folder(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return fs::path(value);
}

}  // namespace

std::optional<std::string> user_unit_text(const fs::path& service_path) {
    const auto executable = executable_word(service_path.string());
    if (!executable) {
        return std::nullopt;
    }
    std::string text;
    text += "[Unit]\n";
    text += "Description=Varnik Remote Desktop Host\n";
    // Runs while a graphical session does: it starts with the session and stops with it.
    text += "PartOf=graphical-session.target\n";
    text += "After=graphical-session.target\n";
    text += "\n[Service]\n";
    text += "ExecStart=" + *executable + " --service\n";
    text += "Restart=always\n";
    text += "RestartSec=2\n";
    // Exit status 1 is a failure the service reported (the app is missing): starting it again
    // would fail the same way.
    text += "RestartPreventExitStatus=1\n";
    // The stop signal goes to the service alone, which ends the app itself.
    text += "KillMode=mixed\n";
    text += "\n[Install]\n";
    text += "WantedBy=graphical-session.target\n";
    return text;
}

std::optional<fs::path> user_unit_folder() {
    if (auto config = environment_folder("XDG_CONFIG_HOME")) {
        return *config / "systemd" / "user";
    }
    if (auto home = environment_folder("HOME")) {
        return *home / ".config" / "systemd" / "user";
    }
    return std::nullopt;
}

std::expected<void, std::string> write_user_unit(const fs::path& folder,
                                                 const fs::path& service_path) {
    const auto text = user_unit_text(service_path);
    if (!text) {
        return std::unexpected(
            "systemd cannot start a program whose path has quotes, "
            "backslashes or control characters: " +
            service_path.string());
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        return std::unexpected(error.message());
    }
    const fs::path unit = folder / unit_name;
    if (fs::exists(fs::symlink_status(unit, error))) {
        return std::unexpected(system_text(EEXIST));
    }
    // Written beside its final name and moved there, so that systemd never reads half a unit.
    const fs::path temporary = folder / (std::string(unit_name) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return std::unexpected(system_text(errno));
    }
    std::size_t written = 0;
    while (written < text->size()) {
        const ssize_t n = ::write(fd, text->data() + written, text->size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            const int failure = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            return std::unexpected(system_text(failure));
        }
        written += std::size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_text(failure));
    }
    if (::rename(temporary.c_str(), unit.c_str()) != 0) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(system_text(failure));
    }
    return {};
}

std::expected<void, std::string> remove_user_unit(const fs::path& folder) {
    const fs::path unit = folder / unit_name;
    if (::unlink(unit.c_str()) != 0) {
        return std::unexpected(system_text(errno));
    }
    // `systemctl --user enable` links the unit from the target's wants folder; a link left there
    // would point at nothing.
    const fs::path wants = folder / "graphical-session.target.wants" / unit_name;
    std::error_code error;
    if (fs::is_symlink(fs::symlink_status(wants, error))) {
        fs::remove(wants, error);
    }
    return {};
}

}  // namespace varnik::service
