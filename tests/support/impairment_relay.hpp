#pragma once

// A UDP relay that stands between two peers and makes the path between them bad on purpose, for
// tests of what a lossy, slow or hostile network does to a session (this kernel has no netem).
// Peer A sends to a_side(), and the relay passes the datagram on to B from b_side(); B's
// datagrams to b_side() go to A from a_side(). Each direction drops, corrupts (flips bits),
// duplicates, reorders and delays (fixed delay plus uniform jitter) datagrams by its own
// settings, and the whole path can be black-holed, by hand or in a repeating on/off cycle. The
// random draws come from a seeded generator per direction, so a run can be repeated.
//
// The relay runs on a thread of its own; `enter`, when given, runs first on that thread (to move
// it into a network namespace, say), so its sockets belong where that thread is.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

namespace varnik::testing {

struct Impairment {
    double drop = 0;       // probability that a datagram is lost
    double corrupt = 0;    // probability that one to three of its bits are flipped
    double duplicate = 0;  // probability that a second copy follows it
    double reorder = 0;    // probability that it is held back by `reorder_hold`, so later ones pass
    std::chrono::milliseconds reorder_hold{20};
    std::chrono::milliseconds delay{0};   // added to every datagram
    std::chrono::milliseconds jitter{0};  // a further delay drawn uniformly from 0…jitter
};

// What happened to the datagrams of one direction.
struct RelayCounts {
    std::uint64_t received = 0;
    std::uint64_t dropped = 0;      // by the loss setting
    std::uint64_t black_holed = 0;  // while the path was black-holed
    std::uint64_t corrupted = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t sent = 0;  // copies sent on, duplicates included
};

class ImpairmentRelay {
  public:
    using udp = asio::ip::udp;
    using Clock = std::chrono::steady_clock;
    enum Direction { AToB = 0, BToA = 1 };

    // Listens on `listen` (two ports chosen by the system). A peer address with port 0 is
    // learned from the last datagram that arrived on its side.
    ImpairmentRelay(asio::ip::address listen, udp::endpoint a, udp::endpoint b, Impairment a_to_b,
                    Impairment b_to_a, std::uint64_t seed, std::function<void()> enter = {})
        : peers_{a, b}, settings_{a_to_b, b_to_a}, random_{std::mt19937_64(seed),
                                                           std::mt19937_64(seed ^ 0x9e3779b97f4a7c15)} {
        std::promise<void> ready;
        auto opened = ready.get_future();
        thread_ = std::thread([this, listen, enter = std::move(enter), &ready] {
            try {
                if (enter) {
                    enter();
                }
                for (auto& socket : sockets_) {
                    socket.open(listen.is_v4() ? udp::v4() : udp::v6());
                    socket.bind(udp::endpoint(listen, 0));
                    // Room for a burst, as a router's queue has.
                    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
                }
            } catch (...) {
                ready.set_exception(std::current_exception());
                return;
            }
            ready.set_value();
            receive(AToB);
            receive(BToA);
            io_.run();
        });
        try {
            opened.get();
        } catch (...) {
            thread_.join();
            throw;
        }
    }

    // Closes the sockets and drops what is still on its way; the thread then runs out of work.
    ~ImpairmentRelay() {
        asio::post(io_, [this] {
            for (auto& socket : sockets_) {
                std::error_code ignored;
                socket.close(ignored);
            }
            for (auto* timer : timers_) {
                timer->cancel();
            }
        });
        work_.reset();
        thread_.join();
    }

    ImpairmentRelay(const ImpairmentRelay&) = delete;
    ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

    // Where A sends to reach B, and B to reach A.
    udp::endpoint a_side() const { return sockets_[0].local_endpoint(); }
    udp::endpoint b_side() const { return sockets_[1].local_endpoint(); }

    // Changes a direction's settings from now on.
    void set(Direction direction, Impairment impairment) {
        std::lock_guard lock(mutex_);
        settings_[direction] = impairment;
    }

    // Everything in both directions is lost while set.
    void set_black_hole(bool on) { black_hole_ = on; }

    // From now on, everything is lost for `on`, then passes for `off`, and so on; a zero `on`
    // ends the cycle.
    void black_hole_cycle(std::chrono::milliseconds on, std::chrono::milliseconds off) {
        std::lock_guard lock(mutex_);
        cycle_start_ = Clock::now();
        cycle_on_ = on;
        cycle_off_ = off;
    }

    RelayCounts counts(Direction direction) const {
        std::lock_guard lock(mutex_);
        return counts_[direction];
    }

  private:
    // The side a direction's datagrams arrive on is its index; they leave from the other one.
    void receive(int direction) {
        auto& socket = sockets_[direction];
        socket.async_receive_from(
            asio::buffer(buffers_[direction]), senders_[direction],
            [this, direction](std::error_code ec, std::size_t size) {
                if (ec == asio::error::operation_aborted || !sockets_[direction].is_open()) {
                    return;
                }
                if (!ec) {
                    pass_on(direction, std::vector<std::uint8_t>(
                                           buffers_[direction].begin(),
                                           buffers_[direction].begin() + static_cast<long>(size)));
                }
                receive(direction);
            });
    }

    bool black_holed_now() {
        if (black_hole_) {
            return true;
        }
        if (cycle_on_.count() == 0) {
            return false;
        }
        const auto period = cycle_on_ + cycle_off_;
        const auto into = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                                 cycle_start_);
        return into % period < cycle_on_;
    }

    void pass_on(int direction, std::vector<std::uint8_t> datagram) {
        std::lock_guard lock(mutex_);
        auto& counts = counts_[direction];
        ++counts.received;
        // A learned peer is where the datagrams of its side came from last.
        if (origin_learned(direction)) {
            learned_[direction] = senders_[direction];
        }
        const auto destination = destination_of(direction);
        if (!destination) {
            ++counts.dropped;
            return;
        }
        if (black_holed_now()) {
            ++counts.black_holed;
            return;
        }
        const Impairment& s = settings_[direction];
        auto& random = random_[direction];
        std::uniform_real_distribution<double> chance(0, 1);
        // Draw every decision for every datagram, so the sequence of draws does not depend on
        // the settings' outcomes.
        const bool drop = chance(random) < s.drop;
        const bool corrupt = chance(random) < s.corrupt;
        const bool duplicate = chance(random) < s.duplicate;
        const bool reorder = chance(random) < s.reorder;
        const double jitter_share = chance(random);
        const std::uint64_t bits = random();
        if (drop) {
            ++counts.dropped;
            return;
        }
        if (corrupt && !datagram.empty()) {
            ++counts.corrupted;
            const int flips = 1 + static_cast<int>(bits % 3);
            for (int i = 0; i < flips; ++i) {
                const std::uint64_t at = (bits >> (8 + 20 * i)) % (datagram.size() * 8);
                datagram[at / 8] ^= static_cast<std::uint8_t>(1u << (at % 8));
            }
        }
        auto wait = std::chrono::duration_cast<Clock::duration>(
            s.delay + std::chrono::duration<double, std::milli>(s.jitter.count() * jitter_share));
        if (reorder) {
            ++counts.reordered;
            wait += s.reorder_hold;
        }
        const int copies = duplicate ? 2 : 1;
        if (duplicate) {
            ++counts.duplicated;
        }
        counts.sent += static_cast<std::uint64_t>(copies);
        auto shared = std::make_shared<std::vector<std::uint8_t>>(std::move(datagram));
        for (int i = 0; i < copies; ++i) {
            send_later(direction, shared, *destination, wait);
        }
    }

    bool origin_learned(int direction) const { return peers_[direction].port() == 0; }

    std::optional<udp::endpoint> destination_of(int direction) const {
        const int other = 1 - direction;
        if (peers_[other].port() != 0) {
            return peers_[other];
        }
        return learned_[other];
    }

    void send_later(int direction, std::shared_ptr<std::vector<std::uint8_t>> datagram,
                    udp::endpoint to, Clock::duration wait) {
        auto& out = sockets_[1 - direction];
        if (wait <= Clock::duration::zero()) {
            std::error_code ignored;
            out.send_to(asio::buffer(*datagram), to, 0, ignored);
            return;
        }
        auto timer = std::make_shared<asio::steady_timer>(io_, wait);
        timers_.insert(timer.get());
        timer->async_wait([this, &out, timer, datagram, to](std::error_code ec) {
            timers_.erase(timer.get());
            if (ec || !out.is_open()) {
                return;
            }
            std::error_code ignored;
            out.send_to(asio::buffer(*datagram), to, 0, ignored);
        });
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::array<udp::socket, 2> sockets_{udp::socket(io_), udp::socket(io_)};
    std::array<std::array<std::uint8_t, 65536>, 2> buffers_{};
    std::array<udp::endpoint, 2> senders_{};
    const std::array<udp::endpoint, 2> peers_;
    std::array<std::optional<udp::endpoint>, 2> learned_{};
    std::unordered_set<asio::steady_timer*> timers_;  // datagrams on their way, on the relay thread

    mutable std::mutex mutex_;  // settings, counts and the cycle, between the relay and the test
    std::array<Impairment, 2> settings_;
    std::array<std::mt19937_64, 2> random_;
    std::array<RelayCounts, 2> counts_{};
    std::atomic<bool> black_hole_ = false;
    Clock::time_point cycle_start_{};
    std::chrono::milliseconds cycle_on_{0};
    std::chrono::milliseconds cycle_off_{0};

    std::thread thread_;
};

}  // namespace varnik::testing
