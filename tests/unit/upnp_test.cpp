/*
 * Drives UpnpClient against a scripted gateway and checks the order of the gateway calls as well
 * as the outcome; two table tests cover address classification and control URL parsing. Each
 * FakeIgd call passes through Router::enter, which logs its name and can hold it there, and then
 * returns the answer the test placed in the Router. These calls run on the client's thread, while
 * the test's coroutine waits for them only up to the step limit. A test therefore sets the answers
 * before mapping starts, and awaits close before it compares the full call list, because queued
 * calls have run by then.
 */
#include "net/upnp.hpp"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <asio/io_context.hpp>

#include "support/run_coroutine.hpp"

namespace varnik::net {
namespace {

using asio::ip::make_address_v4;
using asio::ip::udp;
using namespace std::chrono_literals;

// What the fake gateway answers and what it was asked, shared between the test and the fake that
// the UPnP thread owns. A call named in `block` waits until the test releases it.
struct Router {
    // Guards the flags, the name in block and the two records. The answers are read without it, so
    // a test has to set them before the client makes its first call.
    std::mutex mutex;
    std::condition_variable changed;

    std::optional<IgdGateway> gateway = IgdGateway{
        "http://127.0.0.1:5000/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1"};
    std::optional<asio::ip::address_v4> external = make_address_v4("203.0.113.7");
    // Either the granted external port or an error code. The default differs from session_port, so
    // a test can tell the granted port from the requested one.
    std::expected<std::uint16_t, int> any_result = 51000;
    // A default-constructed expected holds success, so the fixed-port call succeeds unless a test
    // says otherwise.
    std::expected<void, int> fixed_result;

    // Spelled as the call appears in the log, for example "discover" or "add any".
    std::string block;
    bool blocked = false;  // the blocking call has started and waits
    // Stays true once set, so later calls of the blocked name pass straight through.
    bool released = false;

    std::vector<std::string> calls;
    std::vector<PortMappingRequest> requests;

    // The call is logged before it may block, so seen() also lists a call that is still stuck.
    // Waiting on the condition variable gives up the mutex, which lets the test inspect the state
    // and call release() meanwhile.
    void enter(const std::string& call) {
        std::unique_lock lock(mutex);
        calls.push_back(call);
        if (call == block) {
            blocked = true;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            blocked = false;
        }
    }

    void release() {
        // Works even if the blocking call has not started yet: the flag is kept, and the wait then
        // ends at once.
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }

    // Returns a copy, so the caller can inspect it without the lock while the UPnP thread goes on
    // logging.
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return calls;
    }

    // Until the blocking call has started (the UPnP thread may come to it only after the caller
    // has given up waiting for it); false when it does not within `limit`.
    bool wait_until_blocked(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // The predicate is tested before waiting, so a call that is already blocked is noticed
        // although its notification has passed. After a release the flag drops again, so this has
        // to be called before release().
        return changed.wait_for(lock, limit, [this] { return blocked; });
    }
};

class FakeIgd final : public IgdClient {
  public:
    // The client owns the fake, so the Router is shared: the test keeps its own reference to steer
    // and inspect it.
    explicit FakeIgd(std::shared_ptr<Router> router) : router_(std::move(router)) {}

    std::optional<IgdGateway> discover() override {
        router_->enter("discover");
        return router_->gateway;
    }
    std::optional<asio::ip::address_v4> external_address(const IgdGateway&) override {
        router_->enter("external");
        return router_->external;
    }
    std::expected<std::uint16_t, int> add_any_port_mapping(
        const IgdGateway&, const PortMappingRequest& request) override {
        // Recorded before entering, so the request is there even while the call is held. record()
        // has released the mutex by the time enter() takes it, which matters because std::mutex
        // cannot be locked twice by one thread.
        record(request);
        router_->enter("add any");
        return router_->any_result;
    }
    std::expected<void, int> add_port_mapping(const IgdGateway&,
                                              const PortMappingRequest& request) override {
        record(request);
        // The port is part of the logged name, so the call list also proves which port was asked
        // for.
        router_->enter("add " + std::to_string(request.external_port));
        return router_->fixed_result;
    }
    bool delete_port_mapping(const IgdGateway&, std::uint16_t external_port) override {
        router_->enter("delete " + std::to_string(external_port));
        return true;
    }

  private:
    void record(const PortMappingRequest& request) {
        std::lock_guard lock(router_->mutex);
        router_->requests.push_back(request);
    }

    std::shared_ptr<Router> router_;
};

// Collects what the library logs while it lives.
class LogCapture {
  public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)),
          previous_(spdlog::default_logger()) {
        // Reduces each line to level and message, without time or logger name, so that contains()
        // can compare whole lines.
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        // A new logger drops debug messages by default; this lets them reach the sink.
        logger->set_level(spdlog::level::debug);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

    bool contains(const std::string& line) const {
        const auto lines = sink_->last_formatted();  // each ends with the line break
        return std::find(lines.begin(), lines.end(), line + "\n") != lines.end();
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> previous_;
};

// Unlike the 51000 that the fake grants by default, so mixing up the two ports shows in the
// results.
constexpr std::uint16_t session_port = 40123;

class UpnpTest : public ::testing::Test {
  protected:
    // Maps with a fresh client, keeps the mapping as long as `keep` says, then closes the client
    // so that every call it queued has run when this returns.
    std::optional<udp::endpoint> map_once(bool remove_at_end = true,
                                          std::chrono::milliseconds limit = 3000ms) {
        std::optional<udp::endpoint> external;
        UpnpClient client(std::make_unique<FakeIgd>(router_), limit);
        testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
            auto mapping = co_await client.map_port(session_port);
            if (mapping) {
                external = mapping->external();
                // Copied out, because the mapping is gone by the time the endpoint is returned.
                if (remove_at_end) {
                    co_await mapping->remove();
                }
            }
            // Has to precede close: if remove() was not called, dropping the mapping queues its
            // deletion, and close then waits for that call.
            mapping.reset();
            co_await client.close();
        });
        return external;
    }

    // Tests that loop over cases put a new Router here each time, so every case starts with an
    // empty call list and default answers.
    std::shared_ptr<Router> router_ = std::make_shared<Router>();
    asio::io_context io_;
};

TEST(PublicAddress, PrivateSharedAndSpecialAddressesAreNotPublic) {
    struct Case {
        const char* address;
        bool is_public;
    };
    const Case cases[] = {
        {"0.0.0.0", false},        {"255.255.255.255", false}, {"10.0.0.1", false},
        {"10.255.255.255", false}, {"127.0.0.1", false},       {"169.254.1.1", false},
        {"172.16.0.0", false},     {"172.31.255.255", false},  {"192.168.1.1", false},
        {"100.64.0.0", false},     {"100.72.1.9", false},      {"100.127.255.255", false},
        {"203.0.113.7", true},     {"11.0.0.1", true},         {"9.255.255.255", true},
        {"11.0.0.0", true},        {"172.15.255.255", true},   {"172.32.0.0", true},
        {"169.253.255.255", true}, {"169.255.0.0", true},      {"192.167.255.255", true},
        {"192.169.0.0", true},     {"100.63.255.255", true},   {"100.128.0.0", true},
        {"126.255.255.255", true}, {"128.0.0.0", true},        {"255.255.255.254", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_public_ipv4(make_address_v4(c.address)), c.is_public) << c.address;
    }
}

TEST(ControlUrl, GivesTheNumericHostAndPort) {
    struct Case {
        const char* url;
        std::optional<udp::endpoint> endpoint;
    };
    const auto at = [](const char* address, std::uint16_t port) {
        return std::optional(udp::endpoint(asio::ip::make_address(address), port));
    };
    // A missing port means 80, the scheme is matched in either case, and the port ends at a slash,
    // a question mark or the end of the text. Host names are rejected, not looked up. Port 0,
    // 65536 (one above the 16-bit range) and a number with a letter inside give no endpoint.
    const Case cases[] = {
        {"http://192.168.1.1:5000/ctl/IPConn", at("192.168.1.1", 5000)},
        {"HTTP://192.168.1.1:49152/upnp/control/WANIPConn1", at("192.168.1.1", 49152)},
        {"http://10.0.0.138/ctl", at("10.0.0.138", 80)},
        {"http://10.0.0.138", at("10.0.0.138", 80)},
        {"http://10.0.0.138:1900?x", at("10.0.0.138", 1900)},
        {"http://[fe80::1]:5000/ctl", at("fe80::1", 5000)},
        {"http://router.home:5000/ctl", std::nullopt},
        {"https://192.168.1.1:5000/ctl", std::nullopt},
        {"http://192.168.1.1:0/ctl", std::nullopt},
        {"http://192.168.1.1:65536/ctl", std::nullopt},
        {"http://192.168.1.1:50x0/ctl", std::nullopt},
        {"http://[fe80::1/ctl", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(control_endpoint(c.url), c.endpoint) << c.url;
    }
}

TEST_F(UpnpTest, MapsThePortAndRemovesItExactlyOnce) {
    const auto external = map_once();
    // The port comes from the gateway's answer, not from the request for 40123, and the deletion
    // has to name that same port.
    EXPECT_EQ(external, udp::endpoint(make_address_v4("203.0.113.7"), 51000));
    const std::vector<std::string> calls = {"discover", "external", "add any", "delete 51000"};
    EXPECT_EQ(router_->seen(), calls);

    // Read without the mutex: map_once has closed the client, so no call is running any more.
    ASSERT_EQ(router_->requests.size(), 1u);
    const auto& request = router_->requests[0];
    // The local address that faces the gateway's control address (loopback here).
    EXPECT_EQ(request.internal_client, make_address_v4("127.0.0.1"));
    EXPECT_EQ(request.internal_port, session_port);
    EXPECT_EQ(request.external_port, session_port);
    EXPECT_EQ(request.lease_secs, 3600u);
    EXPECT_EQ(request.description, "Varnik");
}

// Here remove() is never called, so the deletion comes from the mapping's destruction alone.
TEST_F(UpnpTest, ADroppedMappingIsRemovedByTheThreadBeforeCloseReturns) {
    EXPECT_TRUE(map_once(false));
    const std::vector<std::string> calls = {"discover", "external", "add any", "delete 51000"};
    EXPECT_EQ(router_->seen(), calls);
}

TEST_F(UpnpTest, PrivateExternalAddressIsDoubleNatAndAsksForNoMapping) {
    for (const char* address : {"100.72.1.9", "192.168.1.1"}) {
        router_ = std::make_shared<Router>();
        router_->external = make_address_v4(address);
        // Created anew for each address, so a warning from the previous round cannot satisfy the
        // check.
        const LogCapture log;
        EXPECT_FALSE(map_once()) << address;
        // No "add any" follows, and with nothing granted there is no deletion either.
        const std::vector<std::string> calls = {"discover", "external"};
        EXPECT_EQ(router_->seen(), calls) << address;
        EXPECT_TRUE(log.contains(std::string("warning router has no public address (double NAT) "
                                             "address=") +
                                 address))
            << address;
    }
}

TEST_F(UpnpTest, AFailedStepEndsTheAttempt) {
    struct Case {
        const char* what;
        std::function<void(Router&)> setup;
        std::vector<std::string> calls;
    };
    // The call list shows where each attempt stopped. The IPv6 control URL does parse into an
    // endpoint, but the request needs an IPv4 internal address, so the attempt ends after
    // discovery.
    const std::vector<Case> cases = {
        {"no gateway", [](Router& r) { r.gateway.reset(); }, {"discover"}},
        {"control URL with a host name",
         [](Router& r) { r.gateway->control_url = "http://router.home:5000/ctl"; },
         {"discover"}},
        {"control address on IPv6",
         [](Router& r) { r.gateway->control_url = "http://[::1]:5000/ctl"; },
         {"discover"}},
        {"no external address", [](Router& r) { r.external.reset(); }, {"discover", "external"}},
    };
    for (const auto& c : cases) {
        router_ = std::make_shared<Router>();
        c.setup(*router_);
        EXPECT_FALSE(map_once()) << c.what;
        EXPECT_EQ(router_->seen(), c.calls) << c.what;
    }
}

// AddPortMapping with our own port serves only gateways that lack AddAnyPortMapping.
TEST_F(UpnpTest, AddPortMappingIsTheFallbackForGatewaysWithoutAddAny) {
    struct Case {
        std::expected<std::uint16_t, int> any;
        std::expected<void, int> fixed;
        std::optional<std::uint16_t> granted;
        std::vector<std::string> calls;
    };
    const std::string add_fixed = "add " + std::to_string(session_port);
    const std::string del_fixed = "delete " + std::to_string(session_port);
    // Only 401 and 602 lead to the second call; the other errors end the attempt although the
    // fixed-port call would have succeeded. A granted port of 0 counts as failure. In the last row
    // the fixed-port error is never seen, because the first call already granted 51000.
    const std::vector<Case> cases = {
        {std::unexpected(401), {}, session_port, {"add any", add_fixed, del_fixed}},
        {std::unexpected(602), {}, session_port, {"add any", add_fixed, del_fixed}},
        {std::unexpected(401), std::unexpected(718), std::nullopt, {"add any", add_fixed}},
        {std::unexpected(606), {}, std::nullopt, {"add any"}},
        {std::unexpected(718), {}, std::nullopt, {"add any"}},
        {std::unexpected(728), {}, std::nullopt, {"add any"}},
        {std::unexpected(-3), {}, std::nullopt, {"add any"}},
        {0, {}, std::nullopt, {"add any"}},
        {51000, std::unexpected(401), 51000, {"add any", "delete 51000"}},
    };
    for (const auto& c : cases) {
        router_ = std::make_shared<Router>();
        router_->any_result = c.any;
        router_->fixed_result = c.fixed;
        const auto external = map_once();
        const auto label = c.any ? std::to_string(*c.any) : std::to_string(c.any.error());
        if (c.granted) {
            EXPECT_EQ(external, udp::endpoint(make_address_v4("203.0.113.7"), *c.granted)) << label;
        } else {
            EXPECT_FALSE(external) << label;
        }
        auto calls = router_->seen();
        // Each row keeps the default gateway and external address, so these two entries are
        // present and can be cut off.
        calls.erase(calls.begin(), calls.begin() + 2);  // discover, external
        EXPECT_EQ(calls, c.calls) << label;
    }
}

// The limit ends the wait, not the call: map_port returns while discovery still blocks.
TEST_F(UpnpTest, TheStepLimitEndsTheWaitWhileTheCallStillBlocks) {
    router_->block = "discover";
    UpnpClient client(std::make_unique<FakeIgd>(router_), 50ms);
    // Starts as true, so the check below fails if the coroutine never assigns it.
    bool mapped = true;
    bool still_blocked = false;
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        auto mapping = co_await client.map_port(session_port);
        mapped = mapping.has_value();
        // The UPnP thread may still touch the flags, so they are read under the mutex; the
        // coroutine does not suspend while holding it.
        std::lock_guard lock(router_->mutex);
        still_blocked = router_->blocked;
    });
    EXPECT_FALSE(mapped);
    EXPECT_TRUE(still_blocked);

    // A second attempt queues behind the stuck call and gives up too; its discovery never runs.
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        auto mapping = co_await client.map_port(session_port);
        mapped = mapping.has_value();
    });
    EXPECT_FALSE(mapped);

    // Has to come before close, which waits for the thread that is stuck in this call.
    router_->release();
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> { co_await client.close(); });
    // Two attempts, one discovery: the abandoned first attempt does not go on to ask for the
    // external address either.
    EXPECT_EQ(router_->seen(), std::vector<std::string>{"discover"});
}

// The caller has already been told that there is no mapping and holds nothing to remove, so the
// client itself has to delete the late grant.
TEST_F(UpnpTest, AGrantThatComesAfterTheLimitIsTakenBack) {
    router_->block = "add any";
    UpnpClient client(std::make_unique<FakeIgd>(router_), 50ms);
    bool mapped = true;
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        auto mapping = co_await client.map_port(session_port);
        mapped = mapping.has_value();
    });
    EXPECT_FALSE(mapped);

    router_->release();
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> { co_await client.close(); });
    const std::vector<std::string> calls = {"discover", "external", "add any", "delete 51000"};
    EXPECT_EQ(router_->seen(), calls);
}

// The removal waits behind a stuck call past its limit; it is still sent once the thread is free.
TEST_F(UpnpTest, ARemovalStuckBehindAnotherCallIsStillIssued) {
    UpnpClient client(std::make_unique<FakeIgd>(router_), 50ms);
    // Kept outside the coroutine so that it survives from one run to the next, and declared after
    // the client so that it is destroyed first.
    std::optional<PortMapping> mapping;
    testing::run_coroutine(
        io_, [&]() -> asio::awaitable<void> { mapping = co_await client.map_port(session_port); });
    ASSERT_TRUE(mapping);
    {
        // The client's thread is already running, so the name is changed under the mutex. It is
        // set only now because the first discovery had to pass.
        std::lock_guard lock(router_->mutex);
        router_->block = "discover";
    }
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        auto second = co_await client.map_port(session_port);
        EXPECT_FALSE(second);
        // Returns once its limit has passed, although the deletion is still queued behind the
        // blocked discovery.
        co_await mapping->remove();
    });
    EXPECT_TRUE(router_->wait_until_blocked());
    // Three calls from the first mapping plus the second discovery, which is logged before it
    // blocks.
    EXPECT_EQ(router_->seen().size(), 4u);  // the removal has not run yet

    router_->release();
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> { co_await client.close(); });
    // The deletion appears once, although the mapping object still exists: after remove() it has
    // nothing left to delete.
    const std::vector<std::string> calls = {"discover", "external", "add any", "discover",
                                            "delete 51000"};
    EXPECT_EQ(router_->seen(), calls);
}

TEST_F(UpnpTest, ThePortMapperOfGatheringKeepsTheMapping) {
    UpnpClient client(std::make_unique<FakeIgd>(router_));
    std::optional<PortMapping> mapping;
    // The mapper hands back only the endpoint and stores the mapping itself in the caller's
    // optional, whose lifetime then decides how long the port stays open.
    const PortMapper mapper = make_port_mapper(client, mapping);
    std::optional<udp::endpoint> external;
    testing::run_coroutine(io_, [&]() -> asio::awaitable<void> {
        external = co_await mapper(session_port);
        EXPECT_EQ(router_->seen().size(), 3u);  // nothing removed while the session holds it
        // Ends the mapping while the client can still queue the deletion; close then waits until
        // it has run.
        mapping.reset();
        co_await client.close();
    });
    EXPECT_EQ(external, udp::endpoint(make_address_v4("203.0.113.7"), 51000));
    EXPECT_EQ(router_->seen().back(), "delete 51000");
}

}  // namespace
}  // namespace varnik::net
