#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "net/candidates.hpp"

namespace varnik::net {

// A UDP port forwarded on the home router through UPnP IGD control, offered as the Upnp candidate.
// Optional all the way: every failure only means there is no mapping.

inline constexpr std::chrono::seconds upnp_step_limit{3};  // discovery, address, mapping, removal
inline constexpr std::uint32_t upnp_lease_secs = 3600;
inline constexpr std::string_view upnp_description = "Varnik";

// The WAN connection service found by discovery.
struct IgdGateway {
    std::string control_url;   // for example http://192.168.1.1:5000/ctl/IPConn
    std::string service_type;  // urn:schemas-upnp-org:service:WANIPConnection:1 or WANPPPConnection
};

// What AddAnyPortMapping / AddPortMapping are asked for; the protocol is always UDP and no
// remote host is given.
struct PortMappingRequest {
    asio::ip::address_v4 internal_client;
    std::uint16_t internal_port = 0;
    std::uint16_t external_port = 0;  // the wish (AddAnyPortMapping) or the choice (AddPortMapping)
    std::uint32_t lease_secs = upnp_lease_secs;
    std::string description{upnp_description};
};

// The blocking IGD operations the mapping uses. They run on the UPnP thread only, one at a time;
// a failed action reports the UPnP error code (or the client library's own negative code).
class IgdClient {
  public:
    virtual ~IgdClient() = default;

    virtual std::optional<IgdGateway> discover() = 0;
    virtual std::optional<asio::ip::address_v4> external_address(const IgdGateway& gateway) = 0;
    // The external port the gateway granted.
    virtual std::expected<std::uint16_t, int> add_any_port_mapping(
        const IgdGateway& gateway, const PortMappingRequest& request) = 0;
    virtual std::expected<void, int> add_port_mapping(const IgdGateway& gateway,
                                                      const PortMappingRequest& request) = 0;
    virtual bool delete_port_mapping(const IgdGateway& gateway, std::uint16_t external_port) = 0;
};

// miniupnpc: SSDP search for the IGD device and WAN connection service types (one 1 s answer
// window), description fetch and SOAP control. Accepts a gateway that reports itself as not
// connected; the external-address rule decides about it.
std::unique_ptr<IgdClient> make_miniupnpc_client();

// Whether a router's external address is public: not 0.0.0.0 or 255.255.255.255, and not in
// 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16 or 100.64/10 (carrier-grade NAT).
bool is_public_ipv4(const asio::ip::address_v4& address);

// The host and port of an http:// control URL with a numeric host (port 80 when absent).
std::optional<asio::ip::udp::endpoint> control_endpoint(std::string_view url);

// AddAnyPortMapping errors that mean the gateway does not offer the action, so that
// AddPortMapping with our own choice of external port is tried instead: 401 Invalid Action and
// 602 Optional Action Not Implemented.
bool lacks_add_any_port_mapping(int upnp_error);

namespace detail {
class UpnpThread;
}

// A granted mapping. Its end removes it: remove() asks once, within the step limit; dropping a
// mapping that was not removed queues the same single request on the UPnP thread without waiting
// for it. A mapping must not outlive the UpnpClient that made it.
class PortMapping {
  public:
    PortMapping(std::shared_ptr<detail::UpnpThread> thread, IgdGateway gateway,
                asio::ip::udp::endpoint external, std::chrono::steady_clock::duration step_limit);
    PortMapping(PortMapping&& other) noexcept = default;
    PortMapping& operator=(PortMapping&& other) noexcept;
    PortMapping(const PortMapping&) = delete;
    PortMapping& operator=(const PortMapping&) = delete;
    ~PortMapping();

    // The router's external IPv4 address with the granted external port.
    const asio::ip::udp::endpoint& external() const { return external_; }

    // DeletePortMapping for UDP on the external port, waited for at most the step limit; the
    // outcome is ignored (the lease ends a mapping that could not be removed). The request is
    // sent even when the wait ends first. Later calls and the destructor do nothing.
    asio::awaitable<void> remove();

  private:
    void release();

    std::shared_ptr<detail::UpnpThread> thread_;  // empty once the removal has been issued
    IgdGateway gateway_;
    asio::ip::udp::endpoint external_;
    std::chrono::steady_clock::duration step_limit_;
};

// UPnP for one session. The IGD client's calls block, so they run on a thread of this object,
// one after another, and report back through the calling coroutine's executor, which must be a
// strand or a one-thread context.
//
// Every step waits at most `step_limit`. When the limit passes while a call still blocks, the
// waiting coroutine goes on at once (the step counts as failed; the strand never waits for the
// thread) and the call is abandoned: it keeps the thread until the client library gives up by
// itself (miniupnpc bounds each connect by 3 s and each wait for data by 5 s, and repeats a failed
// SOAP request once; only a gateway that keeps trickling bytes can hold it longer), and its late
// result is dropped — except a mapping granted after its caller gave up, which the thread removes
// again at once. Calls queued behind a stuck one spend their own limits waiting in the queue; those
// whose callers gave up are skipped, removals are still sent. close() lets the session wait for
// the thread without blocking its strand; the destructor joins it, which blocks only when close()
// was not awaited and a call is still running.
class UpnpClient {
  public:
    explicit UpnpClient(std::unique_ptr<IgdClient> igd = make_miniupnpc_client(),
                        std::chrono::steady_clock::duration step_limit = upnp_step_limit);
    UpnpClient(const UpnpClient&) = delete;
    UpnpClient& operator=(const UpnpClient&) = delete;
    ~UpnpClient();

    // Discovers the gateway, finds the local IPv4 address facing it, reads its external address
    // and, when that is public, asks for a mapping of any external port to that local address
    // and `port` (UDP, lease 3600 s, "Varnik"). Nothing when any step fails or passes its limit;
    // a private external address logs "router has no public address (double NAT)".
    asio::awaitable<std::optional<PortMapping>> map_port(std::uint16_t port);

    // Takes no new calls, then waits until every queued call (removals of dropped mappings
    // included) has run and the thread has ended.
    asio::awaitable<void> close();

  private:
    std::shared_ptr<detail::UpnpThread> thread_;
    std::chrono::steady_clock::duration step_limit_;
};

// The UPnP step of candidate gathering: maps with `client` and keeps the mapping in `mapping`,
// where the session finds it to remove at its end. Both must outlive the gathering.
PortMapper make_port_mapper(UpnpClient& client, std::optional<PortMapping>& mapping);

}  // namespace varnik::net
