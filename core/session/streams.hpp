#pragma once

// What each QUIC stream of a session is for. The viewer opens the control stream, the first
// bidirectional stream, right after connecting and the host takes it; every bidirectional stream
// the host opens after it carries sound. A unidirectional stream starts with the kind byte of
// what it carries; a side takes only the kinds its features asked for.

#include <cstdint>

#include <asio/awaitable.hpp>

#include "common/bytes.hpp"
#include "net/quic_endpoint.hpp"

namespace varnik::session {

enum class StreamKind : std::uint8_t { Screen = 0x01, File = 0x02 };

inline asio::awaitable<net::NetResult<net::BidiStream>> open_control_stream(
    net::QuicConnection& connection) {
    return connection.open_bidi();
}
inline asio::awaitable<net::NetResult<net::BidiStream>> accept_control_stream(
    net::QuicConnection& connection) {
    return connection.accept_bidi();
}
inline asio::awaitable<net::NetResult<net::BidiStream>> open_audio_stream(
    net::QuicConnection& connection) {
    return connection.open_bidi();
}
inline asio::awaitable<net::NetResult<net::BidiStream>> accept_audio_stream(
    net::QuicConnection& connection) {
    return connection.accept_bidi();
}

// Opens a unidirectional stream of `kind` and writes the kind byte and `header` first.
inline asio::awaitable<net::NetResult<net::SendStream>> open_stream(net::QuicConnection& connection,
                                                                    StreamKind kind,
                                                                    ByteView header) {
    return connection.open_typed_stream(static_cast<std::uint8_t>(kind), header);
}

}  // namespace varnik::session
