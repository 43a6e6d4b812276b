// The IGD client on miniupnpc. Every call blocks; UpnpClient runs them on its own thread.

#include <charconv>
#include <memory>
#include <string>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "net/upnp.hpp"

namespace varnik::net {

namespace {

// How long discovery listens for SSDP answers after its searches. Answers come within the MX
// seconds the search asks for (delay / 1000, so 1 s); miniupnpc stops listening once a full
// window has passed without a new answer or the window has passed since the first one.
constexpr int discovery_window_ms = 1000;
constexpr unsigned char ssdp_ttl = 2;

// The searches sent together in one window: gateway devices of both IGD versions and the two WAN
// connection services that carry the port-mapping actions.
constexpr const char* search_types[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    nullptr,
};

struct DeviceListFree {
    void operator()(UPNPDev* list) const { freeUPNPDevlist(list); }
};
using DeviceList = std::unique_ptr<UPNPDev, DeviceListFree>;

// The URLs UPNP_GetValidIGD fills; freed whatever it returned (free of null fields is a no-op).
struct GatewayUrls {
    UPNPUrls urls{};
    GatewayUrls() = default;
    GatewayUrls(const GatewayUrls&) = delete;
    GatewayUrls& operator=(const GatewayUrls&) = delete;
    ~GatewayUrls() { FreeUPNPUrls(&urls); }
};

class MiniupnpcClient final : public IgdClient {
  public:
    std::optional<IgdGateway> discover() override {
        int error = 0;
        const DeviceList devices(upnpDiscoverDevices(search_types, discovery_window_ms, nullptr,
                                                     nullptr, UPNP_LOCAL_PORT_ANY, 0, ssdp_ttl,
                                                     &error, 1));
        if (!devices) {
            return std::nullopt;
        }
        GatewayUrls gateway;
        IGDdatas data{};
        char lan_address[64] = {};
        const int found =
            UPNP_GetValidIGD(devices.get(), &gateway.urls, &data, lan_address, sizeof(lan_address));
        // 1: a connected gateway; 2: a gateway that reports itself as not connected (what a
        // router behind another NAT may say; the address rule judges it). 3 is a UPnP device
        // that is no gateway at all.
        if ((found != 1 && found != 2) || gateway.urls.controlURL == nullptr ||
            data.first.servicetype[0] == '\0') {
            return std::nullopt;
        }
        return IgdGateway{gateway.urls.controlURL, data.first.servicetype};
    }

    std::optional<asio::ip::address_v4> external_address(const IgdGateway& gateway) override {
        char text[64] = {};  // miniupnpc writes at most 16 bytes
        if (UPNP_GetExternalIPAddress(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                      text) != UPNPCOMMAND_SUCCESS) {
            return std::nullopt;
        }
        if (text[0] == '\0') {
            // A gateway without a usable external address answers with an empty one (miniupnpd
            // does so when its own is private, behind a second NAT): taken as 0.0.0.0, which is
            // not public.
            return asio::ip::address_v4::any();
        }
        std::error_code ec;
        const auto address = asio::ip::make_address_v4(text, ec);
        if (ec) {
            return std::nullopt;
        }
        return address;
    }

    std::expected<std::uint16_t, int> add_any_port_mapping(
        const IgdGateway& gateway, const PortMappingRequest& request) override {
        const Arguments args(request);
        char reserved[16] = {};  // miniupnpc copies at most 6 bytes
        const int result = UPNP_AddAnyPortMapping(
            gateway.control_url.c_str(), gateway.service_type.c_str(), args.external_port.c_str(),
            args.internal_port.c_str(), args.client.c_str(), request.description.c_str(), "UDP",
            nullptr, args.lease.c_str(), reserved);
        if (result != UPNPCOMMAND_SUCCESS) {
            return std::unexpected(result);
        }
        const std::string_view text(reserved);
        unsigned port = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), port);
        if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size() || port == 0 ||
            port > 65535) {
            return std::unexpected(UPNPCOMMAND_INVALID_RESPONSE);
        }
        return static_cast<std::uint16_t>(port);
    }

    std::expected<void, int> add_port_mapping(const IgdGateway& gateway,
                                              const PortMappingRequest& request) override {
        const Arguments args(request);
        const int result = UPNP_AddPortMapping(
            gateway.control_url.c_str(), gateway.service_type.c_str(), args.external_port.c_str(),
            args.internal_port.c_str(), args.client.c_str(), request.description.c_str(), "UDP",
            nullptr, args.lease.c_str());
        if (result != UPNPCOMMAND_SUCCESS) {
            return std::unexpected(result);
        }
        return {};
    }

    bool delete_port_mapping(const IgdGateway& gateway, std::uint16_t external_port) override {
        const auto port = std::to_string(external_port);
        return UPNP_DeletePortMapping(gateway.control_url.c_str(), gateway.service_type.c_str(),
                                      port.c_str(), "UDP", nullptr) == UPNPCOMMAND_SUCCESS;
    }

  private:
    // The request's numbers as the decimal texts the SOAP arguments carry.
    struct Arguments {
        explicit Arguments(const PortMappingRequest& request)
            : external_port(std::to_string(request.external_port)),
              internal_port(std::to_string(request.internal_port)),
              client(request.internal_client.to_string()),
              lease(std::to_string(request.lease_secs)) {}

        std::string external_port;
        std::string internal_port;
        std::string client;
        std::string lease;
    };
};

}  // namespace

std::unique_ptr<IgdClient> make_miniupnpc_client() {
    return std::make_unique<MiniupnpcClient>();
}

}  // namespace varnik::net
