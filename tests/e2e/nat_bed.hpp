#pragma once

// The NAT test bed on top of the namespace bed: an "internet" bridge with coturn STUN servers at
// 198.51.100.1 and .2, NAT routers on it with one host behind each, and plain LAN pairs. Nothing
// here touches the machine's own network; everything is removed with the bed.

#include <chrono>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/namespace_threads.hpp"

namespace varnik::e2e {

// How a router treats datagrams from the internet that no inside host has sent anything to.
enum class Filtering {
    // Plain masquerade: only replies from the exact address and port an inside host sent to pass.
    AddressAndPort,
    // "Full cone": whatever reaches the router's address on a port goes to the inside host, as
    // with a port forwarding. The host's socket keeps its port outside (masquerade keeps free
    // ports), so the forwarding needs no port list.
    EndpointIndependent,
};

struct NatKind {
    bool random_ports = false;  // --random-fully: a new public port per destination ("hard")
    Filtering filtering = Filtering::AddressAndPort;
};

class NatBed {
  public:
    // `tag` keeps the names of concurrent test programs apart.
    explicit NatBed(const std::string& tag) : bed_(tag) {}

    e2e_ns::NamespaceBed& namespaces() { return bed_; }
    // The system's name of a namespace of this bed.
    std::string name(const std::string& short_name) const { return bed_.name(short_name); }
    // `argv` run inside a namespace.
    std::vector<std::string> inside(const std::string& where, std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"ip", "netns", "exec", name(where)});
        return argv;
    }

    // Creates the "internet"; false when namespaces cannot be made here.
    bool try_start() { return bed_.add("inet"); }

    // One bridge with the STUN servers' addresses and the routers' gateway.
    void build_internet() {
        bed_.exec("inet", {"ip", "link", "add", "br0", "type", "bridge"});
        bed_.ip("inet", {"link", "set", "br0", "up"});
        for (const char* address : {"198.51.100.1/24", "198.51.100.2/24", "203.0.113.1/24"}) {
            bed_.ip("inet", {"addr", "add", address, "dev", "br0"});
        }
    }

    void start_stun_server(const std::string& address) {
        bed_.start("inet",
                   {"turnserver", "-n", "--stun-only", "-L", address, "--no-tls", "--no-dtls",
                    "--no-cli", "--no-stdout-log", "--simple-log", "--log-file",
                    (bed_.dir() / ("turn-" + address + ".log")).string(), "--pidfile",
                    (bed_.dir() / ("turn-" + address + ".pid")).string()},
                   "turn-" + address + ".out");
        // The server is ready when its socket is listed; it usually takes a few milliseconds.
        for (int i = 0; i < 200; ++i) {
            const auto listening =
                bed_.output_of("inet", {"ss", "-Hlun", "src", address + ":3478"});
            if (listening.output.find("3478") != std::string::npos) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("turnserver did not start on " + address);
    }

    // A router "r<name>" with its WAN on the internet's bridge and one host "h<name>" behind it
    // at 10.0.<lan>.2. Returns the host's namespace (short name).
    std::string add_nat(const std::string& name, const std::string& wan_address, int lan,
                        NatKind kind = {}) {
        const auto router = "r" + name;
        const auto host = "h" + name;
        add(router);
        add(host);
        // The bridge port is created inside the internet, its peer inside the router.
        bed_.ip("inet", {"link", "add", "p" + name, "type", "veth", "peer", "name", "wan", "netns",
                         this->name(router)});
        bed_.ip("inet", {"link", "set", "p" + name, "master", "br0", "up"});
        bed_.ip(router, {"addr", "add", wan_address + "/24", "dev", "wan"});
        bed_.ip(router, {"link", "set", "wan", "up"});
        bed_.ip(router, {"route", "add", "default", "via", "203.0.113.1"});

        const auto lan_prefix = "10.0." + std::to_string(lan) + ".";
        const auto host_address = lan_prefix + "2";
        bed_.link(router, "lan", host, "eth0");
        bed_.ip(router, {"addr", "add", lan_prefix + "1/24", "dev", "lan"});
        bed_.ip(host, {"addr", "add", host_address + "/24", "dev", "eth0"});
        bed_.ip(host, {"route", "add", "default", "via", lan_prefix + "1"});

        bed_.exec(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
        std::vector<std::string> masquerade = {"iptables", "-t",  "nat", "-A",        "POSTROUTING",
                                               "-o",       "wan", "-j",  "MASQUERADE"};
        if (kind.random_ports) {
            masquerade.push_back("--random-fully");
        }
        bed_.exec(router, masquerade);
        if (kind.filtering == Filtering::EndpointIndependent) {
            bed_.exec(router, {"iptables", "-t", "nat", "-A", "PREROUTING", "-i", "wan", "-p",
                               "udp", "-j", "DNAT", "--to-destination", host_address});
        }
        // Home routers drop unsolicited datagrams to themselves; accepting them would confirm a
        // conntrack entry that takes the public port the host behind is punching with. The rule
        // also counts what a router turned away (dropped_at_router).
        bed_.exec(router, {"iptables", "-A", "INPUT", "-i", "wan", "-p", "udp", "-j", "DROP"});
        return host;
    }

    // Two hosts "<name>a" and "<name>b" on one bridge (in namespace "<name>"), no router, at
    // 192.168.<subnet>.2 and .3. Returns the two hosts' namespaces (short names).
    std::pair<std::string, std::string> add_lan_pair(const std::string& name, int subnet) {
        add(name);
        bed_.exec(name, {"ip", "link", "add", "br0", "type", "bridge"});
        bed_.ip(name, {"link", "set", "br0", "up"});
        const auto prefix = "192.168." + std::to_string(subnet) + ".";
        std::pair<std::string, std::string> hosts{name + "a", name + "b"};
        int last = 2;
        for (const auto& host : {hosts.first, hosts.second}) {
            add(host);
            bed_.link(name, "p" + host, host, "eth0");
            bed_.ip(name, {"link", "set", "p" + host, "master", "br0"});
            bed_.ip(host, {"addr", "add", prefix + std::to_string(last++) + "/24", "dev", "eth0"});
        }
        return hosts;
    }

    // Datagrams the router of NAT `name` turned away as unsolicited so far.
    std::uint64_t dropped_at_router(const std::string& name) {
        return rule_packets("r" + name, "INPUT", 0);
    }

    // Adds a rule that counts every packet leaving the host in `where`.
    void count_outgoing(const std::string& where) {
        bed_.exec(where, {"iptables", "-I", "OUTPUT", "1"});
    }
    // Packets counted by count_outgoing() since the last reset_outgoing().
    std::uint64_t outgoing(const std::string& where) { return rule_packets(where, "OUTPUT", 0); }
    void reset_outgoing(const std::string& where) {
        bed_.exec(where, {"iptables", "-Z", "OUTPUT"});
    }

    // UDP sockets open in the namespace `where`, whoever holds them.
    std::size_t udp_sockets(const std::string& where) {
        const auto listed = bed_.output_of(where, {"ss", "-Huan"});
        std::istringstream lines(listed.output);
        std::size_t count = 0;
        for (std::string line; std::getline(lines, line);) {
            count += line.empty() ? 0 : 1;
        }
        return count;
    }

  private:
    void add(const std::string& short_name) {
        if (!bed_.add(short_name)) {
            throw std::runtime_error("ip netns add " + name(short_name) + " failed");
        }
    }

    // The packet counter of rule `index` (from 0) of a filter chain.
    std::uint64_t rule_packets(const std::string& where, const std::string& chain, int index) {
        const auto listed = bed_.output_of(where, {"iptables", "-nvxL", chain});
        if (listed.status != 0) {
            throw std::runtime_error("iptables -L " + chain + " failed in " + where);
        }
        std::istringstream lines(listed.output);
        std::string line;
        std::getline(lines, line);  // "Chain ..."
        std::getline(lines, line);  // column titles
        for (int i = 0; std::getline(lines, line); ++i) {
            if (i == index) {
                return std::stoull(line);
            }
        }
        throw std::runtime_error("no rule " + std::to_string(index) + " in " + chain);
    }

    e2e_ns::NamespaceBed bed_;
};

}  // namespace varnik::e2e
