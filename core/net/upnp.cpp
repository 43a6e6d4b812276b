#include "net/upnp.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include <asio/cancellation_type.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace varnik::net {

namespace detail {

// The one thread that runs the blocking IGD calls of a session, in the order they were queued.
// Started with the first call; ended when the queue is closed and has run dry.
class UpnpThread {
  public:
    using Job = std::function<void(IgdClient&)>;

    explicit UpnpThread(std::unique_ptr<IgdClient> igd) : igd_(std::move(igd)) {}

    UpnpThread(const UpnpThread&) = delete;
    UpnpThread& operator=(const UpnpThread&) = delete;

    // Lets the queued jobs run (they skip themselves when nobody waits for them any more, except
    // removals, which nobody waits for) and joins. Never runs on the thread itself: jobs do not
    // own this object.
    ~UpnpThread() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Queues `job`; false once the queue is closed or when the thread cannot be started. `last`
    // closes the queue behind the job.
    bool post(Job job, bool last = false) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                spdlog::debug("UPnP thread could not start error={}", e.what());
                return false;
            }
        }
        jobs_.push_back(std::move(job));
        closed_ = last;
        wake_.notify_one();
        return true;
    }

  private:
    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
                if (jobs_.empty()) {
                    return;
                }
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job(*igd_);
            } catch (const std::exception& e) {
                // The waiting caller sees its limit pass; nothing may leave the thread.
                spdlog::debug("UPnP call failed error={}", e.what());
            }
        }
    }

    const std::unique_ptr<IgdClient> igd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool closed_ = false;
    std::thread thread_;
};

}  // namespace detail

namespace {

using asio::ip::address_v4;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using detail::UpnpThread;

// One blocking call and its waiting caller. `waiting` and the result are handed over under the
// mutex, so that a result is either taken by the caller or, once the caller has given up, left to
// `late` on the thread, never both and never neither.
template <typename R>
struct Call {
    std::mutex mutex;
    bool waiting = true;
    bool done = false;
    std::optional<R> result;
    // The caller's timer, which the result's arrival cancels; touched on the caller's executor.
    asio::steady_timer* wake = nullptr;
};

// What becomes of a call whose caller has given up before the thread got to it.
enum class Abandoned { Skip, StillRun };

// Runs `work` (IgdClient& -> std::optional<R>) on the thread and waits for its result until
// `deadline` or until the calling coroutine is cancelled. A value that arrives after the caller
// gave up goes to `late` (IgdClient&, R&) on the thread. The callables are copied into the job.
// `last` closes the thread's queue behind this call.
template <typename R, typename Work, typename Late>
asio::awaitable<std::optional<R>> run_call(UpnpThread& thread, Clock::time_point deadline,
                                           const Work& work, const Late& late,
                                           Abandoned abandoned = Abandoned::Skip,
                                           bool last = false) {
    const auto executor = co_await asio::this_coro::executor;
    auto call = std::make_shared<Call<R>>();
    asio::steady_timer timer(executor, deadline);
    call->wake = &timer;

    struct Leave {
        Call<R>& call;
        ~Leave() {
            std::lock_guard lock(call.mutex);
            call.waiting = false;
            call.wake = nullptr;
        }
    } leave{*call};

    const bool queued = thread.post(
        [call, executor, work, late, abandoned](IgdClient& igd) {
            if (abandoned == Abandoned::Skip) {
                std::lock_guard lock(call->mutex);
                if (!call->waiting) {
                    return;  // given up before it started: do not spend the thread on it
                }
            }
            std::optional<R> value = work(igd);
            std::unique_lock lock(call->mutex);
            if (!call->waiting) {
                lock.unlock();
                if (value) {
                    late(igd, *value);
                }
                return;
            }
            call->result = std::move(value);
            call->done = true;
            // Posted while the caller still waits, so its executor is still alive.
            asio::post(executor, [call] {
                if (call->wake != nullptr) {
                    call->wake->cancel();
                }
            });
        },
        last);
    if (!queued) {
        co_return std::nullopt;
    }

    for (;;) {
        std::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        const auto state = co_await asio::this_coro::cancellation_state;
        const bool cancelled = state.cancelled() != asio::cancellation_type::none;
        std::lock_guard lock(call->mutex);
        if (call->done) {
            co_return std::move(call->result);
        }
        if (cancelled || Clock::now() >= deadline) {
            call->waiting = false;
            co_return std::nullopt;
        }
    }
}

constexpr auto no_late = [](IgdClient&, auto&) {};

// The local IPv4 address the system would use towards the gateway; connecting a UDP socket sends
// nothing.
std::optional<address_v4> local_address_towards(const asio::any_io_executor& executor,
                                                const udp::endpoint& gateway) {
    if (!gateway.address().is_v4()) {
        return std::nullopt;
    }
    udp::socket socket(executor);
    std::error_code ec;
    socket.open(udp::v4(), ec);
    if (!ec) {
        socket.bind(udp::endpoint(address_v4::any(), 0), ec);
    }
    if (!ec) {
        socket.connect(gateway, ec);
    }
    udp::endpoint local;
    if (!ec) {
        local = socket.local_endpoint(ec);
    }
    if (ec || !local.address().is_v4() || local.address().is_unspecified()) {
        return std::nullopt;
    }
    return local.address().to_v4();
}

std::optional<std::uint16_t> add_mapping(IgdClient& igd, const IgdGateway& gateway,
                                         const PortMappingRequest& request) {
    const auto any = igd.add_any_port_mapping(gateway, request);
    if (any) {
        return *any != 0 ? std::optional<std::uint16_t>(*any) : std::nullopt;
    }
    if (!lacks_add_any_port_mapping(any.error())) {
        spdlog::debug("UPnP mapping refused error={}", any.error());
        return std::nullopt;
    }
    const auto fixed = igd.add_port_mapping(gateway, request);
    if (!fixed) {
        spdlog::debug("UPnP mapping refused error={}", fixed.error());
        return std::nullopt;
    }
    return request.external_port;
}

}  // namespace

bool is_public_ipv4(const address_v4& address) {
    const auto b = address.to_bytes();
    const auto value = address.to_uint();
    if (value == 0 || value == 0xffffffffu) {
        return false;
    }
    const bool private_or_special = b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
                                    (b[0] == 172 && (b[1] & 0xf0) == 16) ||
                                    (b[0] == 192 && b[1] == 168) ||
                                    (b[0] == 100 && (b[1] & 0xc0) == 64);
    return !private_or_special;
}

std::optional<udp::endpoint> control_endpoint(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() ||
        !std::equal(scheme.begin(), scheme.end(), url.begin(), [](char s, char c) {
            return s == ((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        })) {
        return std::nullopt;
    }
    auto authority = url.substr(scheme.size());
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host;
    std::string_view port_text;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(1, close - 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return std::nullopt;
            }
            port_text = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
        }
    }
    unsigned port = 80;
    if (!port_text.empty()) {
        const auto parsed =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (parsed.ec != std::errc{} || parsed.ptr != port_text.data() + port_text.size() ||
            port == 0 || port > 65535) {
            return std::nullopt;
        }
    }
    std::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) {
        return std::nullopt;
    }
    return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

bool lacks_add_any_port_mapping(int upnp_error) {
    return upnp_error == 401 || upnp_error == 602;
}

PortMapping::PortMapping(std::shared_ptr<UpnpThread> thread, IgdGateway gateway,
                         udp::endpoint external, Clock::duration step_limit)
    : thread_(std::move(thread)),
      gateway_(std::move(gateway)),
      external_(external),
      step_limit_(step_limit) {}

PortMapping& PortMapping::operator=(PortMapping&& other) noexcept {
    if (this != &other) {
        release();
        thread_ = std::move(other.thread_);
        gateway_ = std::move(other.gateway_);
        external_ = other.external_;
        step_limit_ = other.step_limit_;
    }
    return *this;
}

PortMapping::~PortMapping() {
    release();
}

void PortMapping::release() {
    if (!thread_) {
        return;
    }
    const auto thread = std::move(thread_);
    const bool queued = thread->post([gateway = gateway_, port = external_.port()](IgdClient& igd) {
        (void)igd.delete_port_mapping(gateway, port);
    });
    if (!queued) {
        spdlog::debug("UPnP mapping left to its lease port={}", external_.port());
    }
}

asio::awaitable<void> PortMapping::remove() {
    if (!thread_) {
        co_return;
    }
    const auto thread = std::move(thread_);
    const auto work = [gateway = gateway_, port = external_.port()](IgdClient& igd) {
        return std::optional<bool>(igd.delete_port_mapping(gateway, port));
    };
    const auto deadline = Clock::now() + step_limit_;
    // Issued even when its wait ends first (a stuck call ahead of it): the session is promised
    // exactly one removal request.
    (void)co_await run_call<bool>(*thread, deadline, work, no_late, Abandoned::StillRun);
}

UpnpClient::UpnpClient(std::unique_ptr<IgdClient> igd, Clock::duration step_limit)
    : thread_(std::make_shared<UpnpThread>(std::move(igd))), step_limit_(step_limit) {}

UpnpClient::~UpnpClient() = default;

asio::awaitable<std::optional<PortMapping>> UpnpClient::map_port(std::uint16_t port) {
    const auto executor = co_await asio::this_coro::executor;

    const auto discover = [](IgdClient& igd) { return igd.discover(); };
    auto deadline = Clock::now() + step_limit_;
    const auto gateway = co_await run_call<IgdGateway>(*thread_, deadline, discover, no_late);
    if (!gateway) {
        spdlog::debug("UPnP gateway not found");
        co_return std::nullopt;
    }

    const auto control = control_endpoint(gateway->control_url);
    const auto local = control ? local_address_towards(executor, *control) : std::nullopt;
    if (!local) {
        spdlog::debug("UPnP gateway not reachable over IPv4 url={}", gateway->control_url);
        co_return std::nullopt;
    }

    const auto ask_external = [gateway = *gateway](IgdClient& igd) {
        return igd.external_address(gateway);
    };
    deadline = Clock::now() + step_limit_;
    const auto external = co_await run_call<address_v4>(*thread_, deadline, ask_external, no_late);
    if (!external) {
        spdlog::debug("UPnP external address unknown");
        co_return std::nullopt;
    }
    if (!is_public_ipv4(*external)) {
        spdlog::warn("router has no public address (double NAT) address={}", external->to_string());
        co_return std::nullopt;
    }

    const PortMappingRequest request{*local, port, port, upnp_lease_secs,
                                     std::string(upnp_description)};
    const auto ask_mapping = [gateway = *gateway, request](IgdClient& igd) {
        return add_mapping(igd, gateway, request);
    };
    // A grant that arrives after we gave up belongs to nobody: take it back at once.
    const auto take_back = [gateway = *gateway](IgdClient& igd, std::uint16_t external_port) {
        (void)igd.delete_port_mapping(gateway, external_port);
    };
    deadline = Clock::now() + step_limit_;
    const auto granted =
        co_await run_call<std::uint16_t>(*thread_, deadline, ask_mapping, take_back);
    if (!granted) {
        co_return std::nullopt;
    }
    co_return PortMapping(thread_, *gateway, udp::endpoint(*external, *granted), step_limit_);
}

asio::awaitable<void> UpnpClient::close() {
    const auto marker = [](IgdClient&) { return std::optional<bool>(true); };
    (void)co_await run_call<bool>(*thread_, Clock::time_point::max(), marker, no_late,
                                  Abandoned::Skip, true);
}

namespace {

asio::awaitable<std::optional<udp::endpoint>> map_into(UpnpClient& client,
                                                       std::optional<PortMapping>& mapping,
                                                       std::uint16_t port) {
    mapping = co_await client.map_port(port);
    if (!mapping) {
        co_return std::nullopt;
    }
    co_return mapping->external();
}

}  // namespace

PortMapper make_port_mapper(UpnpClient& client, std::optional<PortMapping>& mapping) {
    return [&client, &mapping](std::uint16_t port) { return map_into(client, mapping, port); };
}

}  // namespace varnik::net
