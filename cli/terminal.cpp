/*
 * Reads one line of text, either a secret typed at /dev/tty with echo off or the first line of a
 * file or standard input. Both readers return nothing when their source cannot be opened, and both
 * drop trailing line-ending characters. Echo is switched through an object bound to the open
 * descriptor.
 */
#include "terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>

namespace varnik::cli {
namespace {

void strip_line_ending(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
}

// Restores the terminal's settings on every way out, including errors.
class EchoOff {
  public:
    explicit EchoOff(int fd) : fd_(fd) {
        if (::tcgetattr(fd_, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            // TCSAFLUSH discards unread input, so keys typed while echo was still on do not end up
            // in the secret.
            active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~EchoOff() {
        if (active_) {
            ::tcsetattr(fd_, TCSAFLUSH, &saved_);
        }
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool active() const { return active_; }

  private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace

std::optional<std::string> read_secret_from_terminal(const std::string& prompt) {
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> secret;
    {
        // The inner block destroys this object before close, because its destructor still needs
        // fd.
        EchoOff quiet(fd);
        if (quiet.active() && ::write(fd, prompt.data(), prompt.size()) >= 0) {
            std::string line;
            char c = 0;
            ssize_t n = 0;
            while ((n = ::read(fd, &c, 1)) == 1 && c != '\n') {
                line.push_back(c);
            }
            // End of input (0) keeps what was typed so far; a read error (-1) leaves secret unset.
            if (n >= 0) {
                strip_line_ending(line);
                secret = std::move(line);
            }
            [[maybe_unused]] auto ignored = ::write(fd, "\n", 1);
        }
    }
    ::close(fd);
    return secret;
}

std::optional<std::string> read_first_line(const std::filesystem::path& path) {
    std::string line;
    if (path == "-") {
        if (!std::getline(std::cin, line) && line.empty()) {
            return std::nullopt;
        }
    } else {
        std::ifstream in(path);
        // An empty file gives nothing, but a last line without a line ending still counts.
        if (!in || (!std::getline(in, line) && line.empty())) {
            return std::nullopt;
        }
    }
    strip_line_ending(line);
    return line;
}

}  // namespace varnik::cli
