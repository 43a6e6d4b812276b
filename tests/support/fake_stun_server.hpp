#pragma once

// A STUN server on loopback for tests of the STUN client, and a builder for STUN messages that
// encodes attributes independently of the code under test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/bytes.hpp"
#include "net/stun.hpp"

namespace varnik::testing {

inline void put_u16(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_u32(Bytes& out, std::uint32_t value) {
    put_u16(out, static_cast<std::uint16_t>(value >> 16));
    put_u16(out, static_cast<std::uint16_t>(value));
}

// One attribute: type, length, value, zero padding to a multiple of four.
inline Bytes stun_attribute(std::uint16_t type, const Bytes& value) {
    Bytes out;
    put_u16(out, type);
    put_u16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    out.resize(out.size() + (4 - value.size() % 4) % 4, 0);
    return out;
}

// The value of a (XOR-)MAPPED-ADDRESS attribute for `address`.
inline Bytes address_value(const asio::ip::udp::endpoint& address, bool xored,
                           const net::StunTransactionId& transaction) {
    Bytes mask;
    put_u32(mask, xored ? net::stun_magic_cookie : 0);
    for (auto b : transaction) {
        mask.push_back(xored ? b : 0);
    }
    Bytes value{0};
    const auto ip = address.address();
    value.push_back(ip.is_v4() ? 0x01 : 0x02);
    put_u16(value, static_cast<std::uint16_t>(address.port() ^ ((mask[0] << 8) | mask[1])));
    if (ip.is_v4()) {
        const auto bytes = ip.to_v4().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            value.push_back(bytes[i] ^ mask[i]);
        }
    } else {
        const auto bytes = ip.to_v6().to_bytes();
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            value.push_back(bytes[i] ^ mask[i]);
        }
    }
    return value;
}

inline constexpr std::uint16_t stun_mapped_address = 0x0001;
inline constexpr std::uint16_t stun_xor_mapped_address = 0x0020;

struct StunMessage {
    std::uint16_t type = 0x0101;
    std::uint32_t cookie = net::stun_magic_cookie;
    net::StunTransactionId transaction{};
    std::vector<Bytes> attributes;                 // each already encoded with stun_attribute
    std::optional<std::uint16_t> declared_length;  // default: the attributes' size

    Bytes build() const {
        Bytes body;
        for (const auto& a : attributes) {
            body.insert(body.end(), a.begin(), a.end());
        }
        Bytes out;
        put_u16(out, type);
        put_u16(out, declared_length.value_or(static_cast<std::uint16_t>(body.size())));
        put_u32(out, cookie);
        out.insert(out.end(), transaction.begin(), transaction.end());
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};

inline Bytes xor_mapped_response(const net::StunTransactionId& transaction,
                                 const asio::ip::udp::endpoint& mapped) {
    StunMessage message;
    message.transaction = transaction;
    message.attributes.push_back(
        stun_attribute(stun_xor_mapped_address, address_value(mapped, true, transaction)));
    return message.build();
}

// Answers Binding requests with a fixed mapped address. Every request is recorded.
class FakeStunServer {
  public:
    enum class Behaviour {
        Answer,               // answers every request
        Silent,               // never answers
        AnswerSecondAttempt,  // ignores the first request, answers later ones
        Noisy,  // before the answer: a valid-looking answer from another socket, then an answer
                // with the wrong transaction id from its own
    };

    FakeStunServer(asio::io_context& io, const asio::ip::address& listen,
                   asio::ip::udp::endpoint mapped, Behaviour behaviour = Behaviour::Answer)
        : socket_(io, asio::ip::udp::endpoint(listen, 0)),
          spoofer_(io, asio::ip::udp::endpoint(listen, 0)),
          mapped_(std::move(mapped)),
          behaviour_(behaviour) {
        asio::co_spawn(io, serve(), asio::detached);
    }

    asio::ip::udp::endpoint endpoint() const { return socket_.local_endpoint(); }

    // "host:port" as a STUN server setting names it.
    std::string name() const {
        const auto local = endpoint();
        const auto host = local.address().to_string();
        return (local.address().is_v6() ? "[" + host + "]" : host) + ":" +
               std::to_string(local.port());
    }

    const std::vector<Bytes>& requests() const { return requests_; }

    // Ends the serving loop; the io_context must then run to let it finish.
    void stop() {
        std::error_code ignored;
        socket_.close(ignored);
    }

  private:
    asio::awaitable<void> serve() {
        std::array<std::uint8_t, 1500> buffer{};
        asio::ip::udp::endpoint from;
        for (;;) {
            std::error_code ec;
            const auto size = co_await socket_.async_receive_from(
                asio::buffer(buffer), from, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return;
            }
            requests_.emplace_back(buffer.begin(), buffer.begin() + size);
            if (size < net::stun_header_size || behaviour_ == Behaviour::Silent ||
                (behaviour_ == Behaviour::AnswerSecondAttempt && requests_.size() == 1)) {
                continue;
            }
            net::StunTransactionId transaction{};
            std::copy(buffer.begin() + 8, buffer.begin() + 20, transaction.begin());
            if (behaviour_ == Behaviour::Noisy) {
                const auto stray =
                    xor_mapped_response(transaction, {asio::ip::make_address("192.0.2.66"), 1});
                spoofer_.send_to(asio::buffer(stray), from, 0, ec);
                auto other = transaction;
                other[0] ^= 0xff;
                const auto wrong =
                    xor_mapped_response(other, {asio::ip::make_address("192.0.2.67"), 2});
                socket_.send_to(asio::buffer(wrong), from, 0, ec);
            }
            const auto answer = xor_mapped_response(transaction, mapped_);
            socket_.send_to(asio::buffer(answer), from, 0, ec);
        }
    }

    asio::ip::udp::socket socket_;
    asio::ip::udp::socket spoofer_;
    asio::ip::udp::endpoint mapped_;
    Behaviour behaviour_;
    std::vector<Bytes> requests_;
};

}  // namespace varnik::testing
