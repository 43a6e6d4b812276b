// The service's supervising loop against a scripted console: each case gives what happens
// while the loop waits between rounds, and the starts and ends of app instances that follow.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "supervisor.hpp"

namespace varnik::service {
namespace {

using namespace std::chrono_literals;

// The console and the app instances, shared by the fakes.
struct World {
    bool app_present = true;
    // Empty when nobody is logged on at the console.
    std::optional<SessionId> session;
    // Each failed start counts this down, so starts succeed again once it reaches 0.
    int failing_starts = 0;           // the next n starts fail (no user token, say)
    // Entries stay after an instance has ended, which lets the test check at the end that none was
    // left running.
    std::map<int, bool> running;      // instance number → still running
    std::vector<std::string> events;  // "start #1 in 5", "end #1"
    std::vector<std::string> log;
    std::vector<std::chrono::milliseconds> waits;
    // Only successful starts take a number: after two failures the first app is still #1.
    int next_instance = 1;
};

// Holds no state of its own, only a number into the World, which must outlive it. Destroying it
// records nothing, so the loop has to call terminate for an "end" to appear.
class FakeChild final : public ChildProcess {
  public:
    FakeChild(World& world, int number) : world_(world), number_(number) {}
    bool running() override { return world_.running.at(number_); }
    // Records an end even if the instance has already exited; the case where the app exits by
    // itself expects exactly that "end #1".
    void terminate() override {
        world_.events.push_back("end #" + std::to_string(number_));
        world_.running[number_] = false;
    }

  private:
    World& world_;
    int number_;
};

class FakeSessions final : public SessionPlatform {
  public:
    explicit FakeSessions(World& world) : world_(world) {}
    bool app_present() override { return world_.app_present; }
    std::optional<SessionId> active_session() override { return world_.session; }
    // A null pointer is how a failed start is reported to the loop; it is noted in the events but
    // not in the log.
    std::unique_ptr<ChildProcess> start_app(SessionId session) override {
        if (world_.failing_starts > 0) {
            --world_.failing_starts;
            world_.events.push_back("start failed in " + std::to_string(session));
            return nullptr;
        }
        const int number = world_.next_instance++;
        world_.running[number] = true;
        world_.events.push_back("start #" + std::to_string(number) + " in " +
                                std::to_string(session));
        return std::make_unique<FakeChild>(world_, number);
    }

  private:
    World& world_;
};

// The n-th wait (from 0) applies the n-th change; the wait after the last change asks to stop.
class ScriptedStop final : public StopSignal {
  public:
    ScriptedStop(World& world, std::vector<std::function<void(World&)>> changes)
        : world_(world), changes_(std::move(changes)) {}
    bool wait_for_stop(std::chrono::milliseconds limit) override {
        world_.waits.push_back(limit);
        // With n changes the wait is called n + 1 times. The last one adds no "--", so the events
        // after the final boundary include the ending of the app.
        if (next_ == changes_.size()) {
            return true;
        }
        // The boundary goes in before the change is applied, so whatever the loop does in answer
        // to the change stands after it.
        world_.events.push_back("--");  // a round boundary in the event list
        changes_[next_++](world_);
        return false;
    }

  private:
    World& world_;
    std::vector<std::function<void(World&)>> changes_;
    std::size_t next_ = 0;
};

class ListLog final : public ServiceLog {
  public:
    explicit ListLog(World& world) : world_(world) {}
    void write(std::string_view category, std::string_view message) override {
        // Joined in the form the real service prints, so the expected line is the same as in the
        // test of the running program.
        world_.log.push_back(std::string(category) + ": " + std::string(message));
    }

  private:
    World& world_;
};

// nothing and log_off are changes themselves, while log_on and app_exits take a value and return a
// change. app_exits clears the flag without an event, so an "end" in the list always comes from
// the loop calling terminate.
const auto nothing = [](World&) {};
const auto log_on = [](SessionId id) { return [id](World& w) { w.session = id; }; };
const auto log_off = [](World& w) { w.session.reset(); };
const auto app_exits = [](int number) { return [number](World& w) { w.running[number] = false; }; };

struct Case {
    const char* name;
    // The state before the first round; each run works on a copy of it.
    World world;
    std::vector<std::function<void(World&)>> changes;
    SupervisorEnd end;
    std::vector<std::string> events;
};

World at_console(std::optional<SessionId> session) {
    World world;
    world.session = session;
    return world;
}

TEST(Supervisor, KeepsOneAppInTheConsoleSession) {
    World missing = at_console(1);
    missing.app_present = false;
    // Rounds one and two use up the two failures and round three starts #1, all without an error
    // in the log.
    World no_token = at_console(1);
    no_token.failing_starts = 2;
    // In the case where the app exits, round one starts #1, then the first wait adds "--" and
    // clears its flag. Round two finds it stopped, ends it and starts #2 within the same round.
    // The second wait changes nothing, and the third asks to stop, which gives "end #2".
    const std::vector<Case> cases = {
        {"a running app in the console session is left alone",
         at_console(1),
         {nothing, nothing},
         SupervisorEnd::stopped,
         {"start #1 in 1", "--", "--", "end #1"}},
        {"nobody logged on: no app until somebody logs on",
         at_console(std::nullopt),
         {nothing, log_on(3), nothing},
         SupervisorEnd::stopped,
         {"--", "--", "start #1 in 3", "--", "end #1"}},
        {"the app exits: started again in the next round",
         at_console(1),
         {app_exits(1), nothing},
         SupervisorEnd::stopped,
         {"start #1 in 1", "--", "end #1", "start #2 in 1", "--", "end #2"}},
        {"another user at the console: the app is replaced in the new session",
         at_console(1),
         {log_on(2)},
         SupervisorEnd::stopped,
         {"start #1 in 1", "--", "end #1", "start #2 in 2", "end #2"}},
        {"the user logs off: the app is ended and none is started",
         at_console(1),
         {log_off, nothing},
         SupervisorEnd::stopped,
         {"start #1 in 1", "--", "end #1", "--"}},
        {"a failed start is tried again each round",
         no_token,
         {nothing, nothing},
         SupervisorEnd::stopped,
         {"start failed in 1", "--", "start failed in 1", "--", "start #1 in 1", "end #1"}},
        {"stop at once: the app is ended and the loop returns",
         at_console(1),
         {},
         SupervisorEnd::stopped,
         {"start #1 in 1", "end #1"}},
        {"the app is missing: nothing is started and the loop returns",
         missing,
         {nothing},
         SupervisorEnd::app_missing,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes all refer to this copy and change it, so it is declared before them and
        // outlives them.
        World world = c.world;
        FakeSessions sessions(world);
        ScriptedStop stop(world, c.changes);
        ListLog log(world);
        EXPECT_EQ(supervise(sessions, stop, log), c.end);
        EXPECT_EQ(world.events, c.events);
        // Looks at every instance started, not just the last, so one forgotten during a
        // replacement is caught as well.
        for (const auto& [number, running] : world.running) {
            EXPECT_FALSE(running) << "instance #" << number << " outlived the loop";
        }
        if (c.end == SupervisorEnd::app_missing) {
            EXPECT_EQ(world.log, std::vector<std::string>{
                                     "varnik_service::platform: the app executable was not "
                                     "found next to the service"});
            // The loop must return before its first wait, so the one change scripted for this case
            // is never applied.
            EXPECT_TRUE(world.waits.empty());
        } else {
            EXPECT_TRUE(world.log.empty());
            // One wait more than there are changes: the loop went through every round and returned
            // at the first request to stop.
            EXPECT_EQ(world.waits.size(), c.changes.size() + 1);
            for (auto wait : world.waits) {
                EXPECT_EQ(wait, 2000ms) << "one round every 2 seconds";
            }
        }
    }
}

TEST(ServiceCommandLine, TheFirstArgumentChooses) {
    struct Row {
        std::vector<const char*> arguments;
        Command command;
    };
    // Only the argument after the program name counts: "extra" is ignored, "Install" fails because
    // case matters, and --service-child is what the service passes to the app, not a command of
    // its own.
    const std::vector<Row> rows = {
        {{"varnik_service", "install"}, Command::install},
        {{"varnik_service", "uninstall"}, Command::uninstall},
        {{"varnik_service", "--service"}, Command::run_service},
        {{"varnik_service", "install", "extra"}, Command::install},
        {{"varnik_service"}, Command::usage},
        {{"varnik_service", "start"}, Command::usage},
        {{"varnik_service", "Install"}, Command::usage},
        {{"varnik_service", "--service-child"}, Command::usage},
        {{"varnik_service", ""}, Command::usage},
    };
    for (const auto& row : rows) {
        // The row without a command has one element, so index 1 must not be read there.
        SCOPED_TRACE(row.arguments.size() > 1 ? row.arguments[1] : "(none)");
        EXPECT_EQ(parse_command(row.arguments), row.command);
    }
}

}  // namespace
}  // namespace varnik::service
