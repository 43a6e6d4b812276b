// varnik_service on Linux for real: the command line and its exit statuses, the user unit that
// install writes and uninstall removes (in a temporary home, with no user service manager),
// and --service supervising a stand-in app: started, started again after it is killed, ended
// with the service.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/temp_folder.hpp"

// POSIX leaves this declaration to the program; environment_with walks the array up to its null
// pointer.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The install test also expects this exact text in ExecStart, so the path must be spelled as the
// service reports its own location.
const fs::path service_program = VARNIK_SERVICE;

// A file that does not exist reads as an empty string, not as an error. The supervisor tests rely
// on this while they poll for a file the app has yet to create.
std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A newline at the end adds no empty line, but a last line without one still counts: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The environment of this process with `changes` applied: "NAME=value" sets, "NAME" removes.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    // With the changes "DISPLAY=:97" and "WAYLAND_DISPLAY", both inherited entries are left out
    // and only DISPLAY=:97 is added at the end.
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        bool replaced = false;
        for (const auto& change : changes) {
            // Whole names are compared, so removing DISPLAY leaves WAYLAND_DISPLAY alone. A change
            // without '=' is taken whole, because find returns npos.
            replaced = replaced || change.substr(0, change.find('=')) == name;
        }
        // Dropping the inherited entry before adding the new one keeps each changed name from
        // appearing twice, where the program might read the old value.
        if (!replaced) {
            out.push_back(text);
        }
    }
    for (const auto& change : changes) {
        if (change.find('=') != std::string::npos) {
            out.push_back(change);
        }
    }
    return out;
}

// One started program whose standard output and error go to files.
class Program {
  public:
    // The two output files have fixed names and are emptied at each start, so programs sharing a
    // folder overwrite each other's output. Read what one wrote before starting the next there.
    Program(const std::vector<std::string>& arguments, const std::vector<std::string>& changes,
            const fs::path& output_folder)
        : out_(output_folder / "stdout"), err_(output_folder / "stderr") {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
        ::posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                           0600);
        // argv and envp only borrow the characters of `arguments` and `environment`, so both must
        // outlive the posix_spawn call. The casts are there because its parameters are not const;
        // it does not write to the strings.
        std::vector<char*> argv;
        for (const auto& a : arguments) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        // Both arrays end with a null pointer, which is how the new program finds their length.
        argv.push_back(nullptr);
        const auto environment = environment_with(changes);
        std::vector<char*> envp;
        for (const auto& e : environment) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        envp.push_back(nullptr);
        // posix_spawn does not search PATH, so the first argument must be a path to the program.
        // It returns an error number instead of setting -1, hence the test against 0.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            pid_ = -1;
        }
        ::posix_spawn_file_actions_destroy(&actions);
    }

    ~Program() {
        // The check is vital: kill with a process id of -1 would signal every process this user
        // may signal. -1 stands both for a failed start and for a program already waited for.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // The exit status once it exits within `limit`; nothing for a timeout or a signal.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        // The steady clock keeps the limit right even if the system time is changed during the
        // wait.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            const pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                // Once waited for, the process id may be given to another process, so it is
                // forgotten here. From then on started() is false and pid() returns -1, so a
                // caller that needs the id must copy it first.
                pid_ = -1;
                if (WIFEXITED(status)) {
                    return WEXITSTATUS(status);
                }
                return std::nullopt;
            }
            std::this_thread::sleep_for(20ms);
        }
        // After a timeout the id is kept, so the destructor still kills the program and waits for
        // it.
        return std::nullopt;
    }

    // Can be called while the program runs; it then gives what has been written so far.
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

  private:
    pid_t pid_ = -1;
    fs::path out_;
    fs::path err_;
};

struct Finished {
    // Empty if the program did not start, ran out of time or was ended by a signal; comparing it
    // with a number fails in all three cases.
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs the program to its end and copies its output into the result, so the next call may reuse
// the folder.
Finished run_service(const std::vector<std::string>& arguments,
                     const std::vector<std::string>& changes, const fs::path& folder,
                     const fs::path& program = service_program) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Program p(argv, changes, folder);
    if (!p.started()) {
        return {};
    }
    auto status = p.wait_exit(30s);
    // The output is read after the wait, when it is complete. If the wait timed out, the program
    // is killed only after this, when `p` is destroyed.
    return {status, p.out(), p.err()};
}

// Waits until `done` holds, at most `limit`.
template <typename Condition>
bool eventually(Condition done, std::chrono::milliseconds limit = 15s) {
    // The condition is tested before the deadline, so it is tried at least once, and a change
    // during the last sleep still counts.
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool alive(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but has not been waited for by its parent still counts as alive.
    return ::kill(pid, 0) == 0;
}

// A home with no user service manager: XDG_RUNTIME_DIR names an empty folder.
std::vector<std::string> private_home(const fs::path& root) {
    // Taking XDG_CONFIG_HOME away matters as much as setting HOME: if the variable were inherited,
    // the unit could land in the real configuration folder instead of home/.config.
    fs::create_directories(root / "home");
    fs::create_directories(root / "runtime");
    return {"HOME=" + (root / "home").string(), "XDG_CONFIG_HOME",
            "XDG_RUNTIME_DIR=" + (root / "runtime").string()};
}

TEST(ServiceCommandLine, UsageLineAndStatus) {
    varnik::testing::TempFolder folder;
    // These runs get the real environment with no private home, so only words that lead to the
    // usage line belong here; "install" would write into the home of whoever runs the tests.
    const std::vector<std::vector<std::string>> cases = {{}, {"start"}, {"--help"}, {"stop"}};
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.empty() ? "(none)" : arguments.front());
        auto finished = run_service(arguments, {}, folder.path());
        EXPECT_EQ(finished.status, 2);
        EXPECT_EQ(finished.err, "usage: varnik-service install | uninstall\n");
        EXPECT_EQ(finished.out, "");
    }
}

TEST(ServiceUserUnit, InstallWritesTheUnitAndUninstallRemovesIt) {
    varnik::testing::TempFolder folder;
    const auto home = private_home(folder.path());
    const fs::path unit =
        folder.path() / "home" / ".config" / "systemd" / "user" / "varnik-host.service";

    auto installed = run_service({"install"}, home, folder.path());
    EXPECT_EQ(installed.status, 0) << installed.err;
    EXPECT_EQ(installed.err, "");
    EXPECT_NE(installed.out.find("systemctl --user enable varnik-host.service"), std::string::npos)
        << "says how to enable it without a user service manager: " << installed.out;
    // The assertion stops the test here, since every later step needs the unit's text or its
    // folder.
    ASSERT_TRUE(fs::exists(unit));
    const auto text = read_file(unit);
    const auto lines = lines_of(text);
    // Compares whole lines, so a setting with anything added before or after it does not match.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("ExecStart=\"" + service_program.string() + "\" --service")) << text;
    EXPECT_TRUE(has("Restart=always")) << text;
    EXPECT_TRUE(has("PartOf=graphical-session.target")) << text;
    EXPECT_TRUE(has("WantedBy=graphical-session.target")) << text;

    auto again = run_service({"install"}, home, folder.path());
    // A second install must fail and leave the file as it was, which the comparison with the text
    // read earlier proves.
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "service operation failed: File exists\n");
    EXPECT_EQ(read_file(unit), text) << "the first unit is kept";

    // A link as `systemctl --user enable` makes it; uninstall takes it away with the unit.
    const fs::path wants = unit.parent_path() / "graphical-session.target.wants";
    fs::create_directories(wants);
    // The link is made by hand because the private home has no service manager that could enable
    // the unit.
    fs::create_symlink(unit, wants / "varnik-host.service");

    auto removed = run_service({"uninstall"}, home, folder.path());
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.err, "");
    EXPECT_FALSE(fs::exists(unit));
    // is_symlink looks at the link itself. exists would follow it to the unit that is already
    // gone, and report false even if the link had been left behind.
    EXPECT_FALSE(fs::is_symlink(wants / "varnik-host.service"));

    auto twice = run_service({"uninstall"}, home, folder.path());
    // Removing what is not there is an error with status 1, not a silent success.
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "service operation failed: No such file or directory\n");
}

// The unit of a service in a folder whose name needs quoting is one systemd accepts.
TEST(ServiceUserUnit, SystemdAcceptsTheUnit) {
    if (::access("/usr/bin/systemd-analyze", X_OK) != 0 &&
        ::access("/bin/systemd-analyze", X_OK) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    }
    varnik::testing::TempFolder folder;
    const auto home = private_home(folder.path());
    // Each odd character means something in ExecStart: a space separates arguments, % starts a
    // specifier and $ starts a variable. The unit works only if all three are written so that
    // systemd takes them literally.
    const fs::path odd = folder.path() / "my apps 100% $new";
    fs::create_directories(odd);
    const fs::path copy = odd / "varnik_service";
    // The service is copied into the folder and run from there, so that the path it writes into
    // the unit is the odd one.
    fs::copy_file(service_program, copy);
    auto installed = run_service({"install"}, home, folder.path(), copy);
    ASSERT_EQ(installed.status, 0) << installed.err;
    const fs::path unit =
        folder.path() / "home" / ".config" / "systemd" / "user" / "varnik-host.service";
    ASSERT_TRUE(fs::exists(unit));

    // systemd-analyze reads the user's units from the home given; it checks that the command
    // it parses out of ExecStart names an executable file.
    Program verify({"/usr/bin/systemd-analyze", "--user", "verify", unit.string()}, home,
                   folder.path());
    ASSERT_TRUE(verify.started());
    const auto status = verify.wait_exit(60s);
    const std::string said = verify.err() + verify.out();
    EXPECT_EQ(status, 0) << said;
    // A message naming the unit fails the test even when the exit status is 0, so warnings count
    // too.
    EXPECT_EQ(said.find("varnik-host.service:"), std::string::npos) << said;
}

TEST(ServiceUserUnit, APathSystemdCannotStartIsRefused) {
    varnik::testing::TempFolder folder;
    const auto home = private_home(folder.path());
    // Quotes are treated differently from the spaces and signs of the test before: install refuses
    // such a path instead of quoting it.
    const fs::path odd = folder.path() / "say \"hello\"";
    fs::create_directories(odd);
    const fs::path copy = odd / "varnik_service";
    fs::copy_file(service_program, copy);
    auto installed = run_service({"install"}, home, folder.path(), copy);
    EXPECT_EQ(installed.status, 1);
    EXPECT_EQ(installed.err,
              "service operation failed: systemd cannot start a program whose path has quotes, "
              "backslashes or control characters: " +
                  copy.string() + "\n");
    // The refusal must come before anything is written, or a unit that cannot start would be left
    // behind.
    EXPECT_FALSE(fs::exists(folder.path() / "home" / ".config" / "systemd" / "user" /
                            "varnik-host.service"));
}

// A stand-in app that notes each start (process id and arguments) and then waits to be ended.
fs::path write_stand_in(const fs::path& folder) {
    const fs::path script = folder / "stand-in-app";
    // $$ is the shell's process id, and exec lets sleep take over that same process, so the id
    // noted is the one to kill and to check. A start leaves a line such as "4711 --service-child".
    // The stream is a temporary, closed at the end of this statement, so the script is complete
    // before anyone runs it.
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s %s\\n' \"$$\" \"$*\" >> \"$STAND_IN_STARTS\"\n"
                             "exec sleep 600\n";
    // Without the execute permission the service could not start the script.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

// One line for each start so far, and none while the file does not exist yet.
std::vector<std::string> starts(const fs::path& file) {
    return lines_of(read_file(file));
}

// Reads the number before the first space: "4711 --service-child" gives 4711. stol throws on text
// without a number, so a line must be there.
pid_t pid_of(const std::string& start) {
    return pid_t(std::stol(start.substr(0, start.find(' '))));
}

TEST(ServiceSupervisor, StartsTheAppRestartsItAndEndsItWithTheService) {
    varnik::testing::TempFolder folder;
    const fs::path app = write_stand_in(folder.path());
    const fs::path file = folder.path() / "starts";
    Program service({service_program.string(), "--service"},
                    {"VARNIK_SERVICE_APP=" + app.string(), "STAND_IN_STARTS=" + file.string(),
                     "DISPLAY=:97", "WAYLAND_DISPLAY"},
                    folder.path());
    ASSERT_TRUE(service.started());

    // Must stop the test on failure, because front() below needs a line.
    ASSERT_TRUE(eventually([&] { return starts(file).size() == 1; })) << service.err();
    const auto first = starts(file).front();
    // Everything after the first space is the argument list, so this also shows that no other
    // argument was passed.
    EXPECT_EQ(first.substr(first.find(' ') + 1), "--service-child");
    const pid_t first_pid = pid_of(first);
    EXPECT_TRUE(alive(first_pid));

    // Killed: the service starts it again by its next round (2 seconds apart).
    const auto killed_at = Clock::now();
    ASSERT_EQ(::kill(first_pid, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return starts(file).size() == 2; })) << service.err();
    const auto restarted_after = Clock::now() - killed_at;
    // The delay is only printed; the one limit enforced is the 15 seconds of eventually.
    std::printf(
        "restarted after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(restarted_after).count()));
    const pid_t second_pid = pid_of(starts(file).back());
    EXPECT_NE(second_pid, first_pid);
    EXPECT_TRUE(alive(second_pid));

    // SIGTERM stops the service, which ends the app and exits with 0.
    ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
    EXPECT_EQ(service.wait_exit(15s), 0) << service.err();
    // There is no waiting here: by the time the service has exited, the app must be ended and
    // waited for, or its id would still be found.
    EXPECT_FALSE(alive(second_pid)) << "the app outlived the service";
    // Still two starts, so the service did not start the app once more while stopping.
    EXPECT_EQ(starts(file).size(), 2u);
    EXPECT_EQ(service.err(), "");
}

TEST(ServiceSupervisor, NoDisplayNoApp) {
    varnik::testing::TempFolder folder;
    const fs::path app = write_stand_in(folder.path());
    const fs::path file = folder.path() / "starts";
    // Both variables are removed because a developer's desktop session would set at least one of
    // them, and the app would then be started.
    Program service({service_program.string(), "--service"},
                    {"VARNIK_SERVICE_APP=" + app.string(), "STAND_IN_STARTS=" + file.string(),
                     "DISPLAY", "WAYLAND_DISPLAY"},
                    folder.path());
    ASSERT_TRUE(service.started());
    // Two rounds' time without a graphical session: nothing is started; SIGINT stops it too.
    std::this_thread::sleep_for(4500ms);
    EXPECT_FALSE(fs::exists(file));
    ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
    EXPECT_EQ(service.wait_exit(15s), 0) << service.err();
}

TEST(ServiceSupervisor, AMissingAppEndsTheServiceWithItsLogLine) {
    varnik::testing::TempFolder folder;
    // DISPLAY is set so that the missing file is the only thing in the way of a start.
    Program service(
        {service_program.string(), "--service"},
        {"VARNIK_SERVICE_APP=" + (folder.path() / "no-such-app").string(), "DISPLAY=:97"},
        folder.path());
    ASSERT_TRUE(service.started());
    // The service ends by itself with status 1 and does not keep looking for the app, unlike the
    // case without a display, where it runs on until it is told to stop.
    EXPECT_EQ(service.wait_exit(15s), 1);
    EXPECT_EQ(service.err(),
              "varnik_service::platform: the app executable was not found next to the service\n");
}

}  // namespace
