// STUN, NAT classification, candidate gathering and hole punching through real Linux NATs. Every
// test builds its own network namespaces: an "internet" with coturn STUN servers, NAT routers
// (plain masquerade is "easy", --random-fully is "hard") and one host behind each router, where
// the net_peer program runs. Nothing here touches the machine's own network; everything is
// removed again when a test ends, passed or not. Needs root and permission to create namespaces;
// skipped otherwise.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Finished {
    int status = -1;  // exit status, or -1 when the process did not exit normally
    std::string output;
};

// Processes and namespaces of one test; everything is removed by the destructor.
class NetnsBed {
  public:
    NetnsBed()
        : prefix_("vk" + std::to_string(::getpid()) + "-"),
          dir_(fs::temp_directory_path() / ("varnik-e2e-" + std::to_string(::getpid()))) {
        fs::create_directories(dir_);
    }

    ~NetnsBed() {
        for (const pid_t pid : processes_) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
            run_quiet({"ip", "netns", "del", *it});
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    NetnsBed(const NetnsBed&) = delete;
    NetnsBed& operator=(const NetnsBed&) = delete;

    // Creates the first namespace; false when namespaces cannot be made here.
    bool try_start() { return add_namespace("inet", false); }

    // The "internet": one bridge with the STUN servers' addresses and the routers' gateway.
    void build_internet() {
        exec("inet", {"ip", "link", "add", "br0", "type", "bridge"});
        ip("inet", {"link", "set", "br0", "up"});
        for (const char* address : {"198.51.100.1/24", "198.51.100.2/24", "203.0.113.1/24"}) {
            ip("inet", {"addr", "add", address, "dev", "br0"});
        }
    }

    void start_stun_server(const std::string& address) {
        const auto log = (dir_ / ("turn-" + address + ".log")).string();
        const auto pid_file = (dir_ / ("turn-" + address + ".pid")).string();
        spawn({"ip", "netns", "exec", ns("inet"), "turnserver", "-n", "--stun-only", "-L", address,
               "--no-tls", "--no-dtls", "--no-cli", "--no-stdout-log", "--simple-log", "--log-file",
               log, "--pidfile", pid_file},
              (dir_ / ("turn-" + address + ".out")).string());
        // The server is ready when its socket is listed; it usually takes a few milliseconds.
        for (int i = 0; i < 200; ++i) {
            const auto listening =
                run({"ip", "netns", "exec", ns("inet"), "ss", "-Hlun", "src", address + ":3478"});
            if (listening.output.find("3478") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(25ms);
        }
        throw std::runtime_error("turnserver did not start on " + address);
    }

    // A router with its WAN on the internet's bridge and one host behind it on 10.0.<n>.0/24.
    // Returns the host's namespace name (short form).
    std::string add_nat(const std::string& name, const std::string& wan_address, int lan,
                        bool hard) {
        const auto router = "r" + name;
        const auto host = "h" + name;
        add_namespace(router, true);
        add_namespace(host, true);
        // The bridge port is created inside the internet, its peer inside the router.
        checked({"ip", "-n", ns("inet"), "link", "add", "p" + name, "type", "veth", "peer", "name",
                 "wan", "netns", ns(router)});
        ip("inet", {"link", "set", "p" + name, "master", "br0", "up"});
        ip(router, {"addr", "add", wan_address + "/24", "dev", "wan"});
        ip(router, {"link", "set", "wan", "up"});
        ip(router, {"route", "add", "default", "via", "203.0.113.1"});

        const auto lan_prefix = "10.0." + std::to_string(lan) + ".";
        checked({"ip", "-n", ns(router), "link", "add", "lan", "type", "veth", "peer", "name",
                 "eth0", "netns", ns(host)});
        ip(router, {"addr", "add", lan_prefix + "1/24", "dev", "lan"});
        ip(router, {"link", "set", "lan", "up"});
        ip(host, {"addr", "add", lan_prefix + "2/24", "dev", "eth0"});
        ip(host, {"link", "set", "eth0", "up"});
        ip(host, {"route", "add", "default", "via", lan_prefix + "1"});

        exec(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        std::vector<std::string> masquerade = {"iptables", "-t",  "nat", "-A",        "POSTROUTING",
                                               "-o",       "wan", "-j",  "MASQUERADE"};
        if (hard) {
            masquerade.push_back("--random-fully");
        }
        exec(router, masquerade);
        // Home routers drop unsolicited datagrams to themselves; accepting them would confirm a
        // conntrack entry that takes the public port the host behind is punching with.
        exec(router, {"iptables", "-A", "INPUT", "-i", "wan", "-p", "udp", "-j", "DROP"});
        return host;
    }

    // Starts net_peer in a namespace; wait() collects it.
    pid_t start_peer(const std::string& where, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"ip", "netns", "exec", ns(where), VARNIK_NET_PEER};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = (dir_ / ("peer-" + std::to_string(++peers_) + ".out")).string();
        const auto pid = spawn(argv, out);
        outputs_[pid] = out;
        return pid;
    }

    Finished wait(pid_t pid) {
        Finished finished;
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
            finished.status = WEXITSTATUS(status);
        }
        std::erase(processes_, pid);
        std::ifstream in(outputs_[pid]);
        std::stringstream text;
        text << in.rdbuf();
        finished.output = text.str();
        return finished;
    }

    Finished run_peer(const std::string& where, const std::vector<std::string>& args) {
        return wait(start_peer(where, args));
    }

  private:
    std::string ns(const std::string& short_name) const { return prefix_ + short_name; }

    bool add_namespace(const std::string& short_name, bool required) {
        if (run({"ip", "netns", "add", ns(short_name)}).status != 0) {
            if (required) {
                throw std::runtime_error("ip netns add " + ns(short_name) + " failed");
            }
            return false;
        }
        namespaces_.push_back(ns(short_name));
        ip(short_name, {"link", "set", "lo", "up"});
        return true;
    }

    void ip(const std::string& where, std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "-n", ns(where)});
        checked(args);
    }

    void exec(const std::string& where, std::vector<std::string> args) {
        args.insert(args.begin(), {"ip", "netns", "exec", ns(where)});
        checked(args);
    }

    void checked(const std::vector<std::string>& argv) {
        const auto finished = run(argv);
        if (finished.status != 0) {
            std::string line;
            for (const auto& a : argv) {
                line += a + " ";
            }
            throw std::runtime_error("command failed: " + line + "\n" + finished.output);
        }
    }

    Finished run(const std::vector<std::string>& argv) {
        const auto out = (dir_ / "command.out").string();
        return wait_plain(spawn(argv, out), out);
    }

    // For clean-up: never throws.
    void run_quiet(const std::vector<std::string>& argv) noexcept {
        try {
            wait_plain(spawn(argv, "/dev/null"), "/dev/null");
        } catch (const std::exception&) {
        }
    }

    Finished wait_plain(pid_t pid, const std::string& out) {
        outputs_[pid] = out;
        return wait(pid);
    }

    // Standard output and error go to `out`; standard input is /dev/null.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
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
        processes_.push_back(pid);
        return pid;
    }

    std::string prefix_;
    fs::path dir_;
    std::vector<std::string> namespaces_;
    std::vector<pid_t> processes_;
    std::map<pid_t, std::string> outputs_;
    int peers_ = 0;
};

// The values of "key value" lines of a peer's output, in order.
std::vector<std::string> lines_of(const std::string& output, const std::string& key) {
    std::vector<std::string> values;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(key + " ")) {
            values.push_back(line.substr(key.size() + 1));
        }
    }
    return values;
}

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

std::string random_hex16() {
    std::random_device random;
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", random() & 0xff);
        hex += byte;
    }
    return hex;
}

class NatTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        for (const char* tool : {"ip", "iptables", "turnserver", "ss"}) {
            if (!on_path(tool)) {
                GTEST_SKIP() << tool << " is not installed (./x test installs it)";
            }
        }
        bed_ = std::make_unique<NetnsBed>();
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        bed_->build_internet();
        bed_->start_stun_server("198.51.100.1");
        bed_->start_stun_server("198.51.100.2");
    }

    void TearDown() override { bed_.reset(); }

    const std::vector<std::string> servers_ = {"198.51.100.1:3478", "198.51.100.2:3478"};
    std::unique_ptr<NetnsBed> bed_;
};

TEST_F(NatTest, EasyNatGivesTheRoutersAddressAndTheSamePortToBothServers) {
    const auto host = bed_->add_nat("e", "203.0.113.10", 1, false);
    std::vector<std::string> args = {"gather"};
    args.insert(args.end(), servers_.begin(), servers_.end());
    const auto gathered = bed_->run_peer(host, args);
    ASSERT_EQ(gathered.status, 0) << gathered.output;

    const auto local = lines_of(gathered.output, "local");
    ASSERT_EQ(local.size(), 1u) << gathered.output;
    // Masquerade keeps the source port when it is free, as it is in a fresh namespace.
    const std::vector<std::string> expected = {"host 10.0.1.2:" + local[0],
                                               "reflexive 203.0.113.10:" + local[0]};
    EXPECT_EQ(lines_of(gathered.output, "candidate"), expected) << gathered.output;
    EXPECT_EQ(lines_of(gathered.output, "nat"), std::vector<std::string>{"easy"});
}

TEST_F(NatTest, HardNatGivesEachServerItsOwnPort) {
    const auto host = bed_->add_nat("h", "203.0.113.30", 3, true);
    std::vector<std::string> args = {"stun"};
    args.insert(args.end(), servers_.begin(), servers_.end());
    const auto queried = bed_->run_peer(host, args);
    ASSERT_EQ(queried.status, 0) << queried.output;

    const auto mapped = lines_of(queried.output, "mapped");
    ASSERT_EQ(mapped.size(), 2u) << queried.output;
    EXPECT_TRUE(mapped[0].starts_with("203.0.113.30:")) << mapped[0];
    EXPECT_TRUE(mapped[1].starts_with("203.0.113.30:")) << mapped[1];
    // --random-fully draws a port per destination; the same port twice would be a 1 in ~64000
    // coincidence.
    EXPECT_NE(mapped[0], mapped[1]);
    EXPECT_EQ(lines_of(queried.output, "nat"), std::vector<std::string>{"hard"});
}

TEST_F(NatTest, HostsBehindTwoEasyNatsPunchThrough) {
    const auto host_a = bed_->add_nat("a", "203.0.113.10", 1, false);
    const auto host_b = bed_->add_nat("b", "203.0.113.20", 2, false);
    const auto session = random_hex16();
    const auto key = random_hex16();
    // Each side targets the other's public address; masquerade keeps port 40000 on both routers.
    const auto a = bed_->start_peer(
        host_a, {"punch", "host", "40000", session, key, "10000", "203.0.113.20:40000"});
    const auto b = bed_->start_peer(
        host_b, {"punch", "viewer", "40000", session, key, "10000", "203.0.113.10:40000"});
    const auto from_a = bed_->wait(a);
    const auto from_b = bed_->wait(b);
    ASSERT_EQ(from_a.status, 0) << from_a.output;
    ASSERT_EQ(from_b.status, 0) << from_b.output;
    EXPECT_EQ(lines_of(from_a.output, "peer"), std::vector<std::string>{"203.0.113.20:40000"});
    EXPECT_EQ(lines_of(from_b.output, "peer"), std::vector<std::string>{"203.0.113.10:40000"});
}

}  // namespace
