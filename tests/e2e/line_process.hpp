#pragma once

// A child process driven by lines: the test writes lines to its standard input and waits for
// lines of its output (standard output and error together). The destructor kills what is still
// running and reaps it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace varnik::e2e {

class LineProcess {
  public:
    // `environment` entries ("NAME=value") replace inherited variables of the same name; an
    // entry "NAME" alone removes one.
    LineProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
        // A line written to a child that has just died must fail, not end the test by SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_adddup2(&actions, output[1], 2);
        // The test's own sockets must not live on in the child.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        std::vector<std::string> env = merged_environment(environment);
        std::vector<char*> raw_env;
        for (auto& e : env) {
            raw_env.push_back(e.data());
        }
        raw_env.push_back(nullptr);
        std::vector<char*> raw_argv;
        for (const auto& a : argv) {
            raw_argv.push_back(const_cast<char*>(a.c_str()));
        }
        raw_argv.push_back(nullptr);
        const int error =
            posix_spawnp(&pid_, raw_argv[0], &actions, nullptr, raw_argv.data(), raw_env.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        input_ = input[1];
        if (error != 0) {
            pid_ = -1;
            ::close(output[0]);
            return;
        }
        reader_ = std::thread([this, fd = output[0]] { read_lines(fd); });
    }

    ~LineProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
        close_input();
        if (reader_.joinable()) {
            reader_.join();
        }
    }

    LineProcess(const LineProcess&) = delete;
    LineProcess& operator=(const LineProcess&) = delete;

    bool started() const { return pid_ > 0; }
    // The process id while it runs (not yet reaped); -1 before a start or after the end.
    pid_t pid() const { return pid_; }

    void send_line(const std::string& line) {
        const std::string text = line + "\n";
        [[maybe_unused]] auto written = ::write(input_, text.data(), text.size());
    }

    void close_input() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

    // The rest of the first output line that starts with `prefix`, waiting for it at most
    // `limit`; nothing when it did not come (or the output ended first).
    std::optional<std::string> wait_for_line(std::string_view prefix,
                                             std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        std::optional<std::string> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& line : lines_) {
                if (line.starts_with(prefix)) {
                    found = line.substr(prefix.size());
                    return true;
                }
            }
            return ended_;
        });
        return found;
    }

    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    std::string output() {
        std::string all;
        for (const auto& line : lines()) {
            all += line + "\n";
        }
        return all;
    }

    void kill(int signal) {
        if (pid_ > 0) {
            ::kill(pid_, signal);
        }
    }

    // The exit status once the process has ended within `limit` (-1 for an end by a signal);
    // nothing when it is still running.
    std::optional<int> wait_for_exit(std::chrono::milliseconds limit) {
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, limit, [this] { return ended_; })) {
                return std::nullopt;
            }
        }
        // The output has ended; the process has closed it by exiting.
        return reap();
    }

  private:
    static std::vector<std::string> merged_environment(const std::vector<std::string>& changes) {
        auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            bool replaced = false;
            for (const auto& change : changes) {
                replaced = replaced || name_of(change) == name_of(*e);
            }
            if (!replaced) {
                env.emplace_back(*e);
            }
        }
        for (const auto& change : changes) {
            if (change.find('=') != std::string::npos) {
                env.push_back(change);
            }
        }
        return env;
    }

    void read_lines(int fd) {
        std::string pending;
        char chunk[4096];
        for (;;) {
            const auto n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            std::lock_guard lock(mutex_);
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                lines_.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        if (!pending.empty()) {
            lines_.push_back(pending);
        }
        ended_ = true;
        changed_.notify_all();
    }

    int reap() {
        int status = 0;
        const pid_t pid = pid_;
        pid_ = -1;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }

    pid_t pid_ = -1;
    int input_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

}  // namespace varnik::e2e
