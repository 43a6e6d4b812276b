#pragma once

// Network namespaces for the UPnP and LAN end-to-end tests, and threads that work inside them.
// A thread enters a namespace with setns(); every socket it opens (and every thread it starts)
// lives in that namespace, so one test process can play the router's client, the host and the
// viewer at once. Everything a bed creates is removed by its destructor, passed or not.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

extern char** environ;

namespace varnik::e2e_ns {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;  // exit status, -1 when the program did not exit normally
    std::string output;
};

inline bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

class NamespaceBed {
  public:
    explicit NamespaceBed(const std::string& tag)
        : prefix_("v" + tag + std::to_string(::getpid()) + "-"),
          dir_(fs::temp_directory_path() / ("varnik-" + tag + "-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
    }

    ~NamespaceBed() {
        for (const pid_t pid : processes_) {
            stop_process(pid);
        }
        for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
            (void)run({"ip", "netns", "del", *it});
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    NamespaceBed(const NamespaceBed&) = delete;
    NamespaceBed& operator=(const NamespaceBed&) = delete;

    const fs::path& dir() const { return dir_; }
    std::string name(const std::string& short_name) const { return prefix_ + short_name; }

    // Creates a namespace with loopback up; false when namespaces cannot be made here.
    bool add(const std::string& short_name) {
        if (run({"ip", "netns", "add", name(short_name)}).status != 0) {
            return false;
        }
        namespaces_.push_back(name(short_name));
        ip(short_name, {"link", "set", "lo", "up"});
        return true;
    }

    void ip(const std::string& where, std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "-n", name(where)});
        checked(args);
    }

    void exec(const std::string& where, std::vector<std::string> args) {
        checked(in(where, std::move(args)));
    }

    Outcome output_of(const std::string& where, std::vector<std::string> args) {
        return run(in(where, std::move(args)));
    }

    // A veth pair between two namespaces, with the given interface names.
    void link(const std::string& a, const std::string& a_name, const std::string& b,
              const std::string& b_name) {
        checked({"ip", "-n", name(a), "link", "add", a_name, "type", "veth", "peer", "name", b_name,
                 "netns", name(b)});
        ip(a, {"link", "set", a_name, "up"});
        ip(b, {"link", "set", b_name, "up"});
    }

    // Starts a long-running program inside a namespace; it is stopped by stop() or at the end.
    pid_t start(const std::string& where, std::vector<std::string> args, const std::string& log) {
        const auto pid = spawn(in(where, std::move(args)), (dir_ / log).string());
        processes_.push_back(pid);
        return pid;
    }

    void stop(pid_t pid) {
        std::erase(processes_, pid);
        stop_process(pid);
    }

    std::string read(const std::string& file) const {
        std::ifstream in(dir_ / file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

  private:
    std::vector<std::string> in(const std::string& where, std::vector<std::string> args) const {
        args.insert(args.begin(), {"ip", "netns", "exec", name(where)});
        return args;
    }

    void checked(const std::vector<std::string>& argv) {
        const auto outcome = run(argv);
        if (outcome.status != 0) {
            std::string line;
            for (const auto& a : argv) {
                line += a + " ";
            }
            throw std::runtime_error("command failed: " + line + "\n" + outcome.output);
        }
    }

    Outcome run(const std::vector<std::string>& argv) {
        const auto out = (dir_ / ("command-" + std::to_string(++commands_) + ".out")).string();
        Outcome outcome;
        pid_t pid = -1;
        try {
            pid = spawn(argv, out);
        } catch (const std::exception& e) {
            outcome.output = e.what();
            return outcome;
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            outcome.status = WEXITSTATUS(status);
        }
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        outcome.output = text.str();
        std::error_code ignored;
        fs::remove(out, ignored);
        return outcome;
    }

    static void stop_process(pid_t pid) {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    // Standard output and error go to `out`; standard input is /dev/null.
    static pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> raw;
        for (const auto& a : argv) {
            raw.push_back(const_cast<char*>(a.c_str()));
        }
        raw.push_back(nullptr);
        pid_t pid = -1;
        const int error = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) {
            throw std::runtime_error("cannot start " + argv[0]);
        }
        return pid;
    }

    std::string prefix_;
    fs::path dir_;
    std::vector<std::string> namespaces_;
    std::vector<pid_t> processes_;
    int commands_ = 0;
};

// Moves the calling thread into the named namespace (full name).
inline void enter_namespace(const std::string& full_name) {
    const int fd = ::open(("/run/netns/" + full_name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open namespace " + full_name);
    }
    const int entered = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (entered != 0) {
        throw std::runtime_error("cannot enter namespace " + full_name);
    }
}

// Runs `work` to its end on a new thread inside the namespace and returns its result; an
// exception from `work` is rethrown here.
template <typename F>
auto in_namespace(const std::string& full_name, F&& work) -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> result{};
    std::thread thread([&] {
        try {
            enter_namespace(full_name);
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                result.emplace(work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) {
        std::rethrow_exception(failure);
    }
    if constexpr (!std::is_void_v<Result>) {
        return std::move(*result);
    }
}

// A thread inside a namespace that runs its own io_context until destroyed: coroutines given to
// run() and everything they open live in that namespace.
class NamespaceThread {
  public:
    explicit NamespaceThread(const std::string& full_name) {
        std::promise<void> entered;
        auto ready = entered.get_future();
        thread_ = std::thread([this, full_name, &entered] {
            try {
                enter_namespace(full_name);
            } catch (...) {
                entered.set_exception(std::current_exception());
                return;
            }
            entered.set_value();
            io_.run();
        });
        try {
            ready.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }

    // Stops what still runs; its coroutines are destroyed with the io_context.
    ~NamespaceThread() {
        work_.reset();
        io_.stop();
        thread_.join();
    }

    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    asio::io_context& io() { return io_; }

    // Runs the coroutine that `body` starts on this thread to its end; returns its value and
    // rethrows its exception.
    template <typename F>
    auto run(F&& body) {
        return asio::co_spawn(io_, std::forward<F>(body), asio::use_future).get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::thread thread_;
};

}  // namespace varnik::e2e_ns
