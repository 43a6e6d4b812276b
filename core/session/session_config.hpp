#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/quic_endpoint.hpp"
#include "session/permissions.hpp"

namespace varnik::session {

// Three public STUN servers as host:port.
std::vector<std::string> default_stun_servers();

// The configuration one host or viewer session starts with. The Core API replaces only the
// device name, the STUN list, and for a viewer the invite code, password and requested
// permissions.
struct SessionConfig {
    std::string device_name = "Varnik device";
    std::vector<std::string> stun_servers = default_stun_servers();
    std::string invite_code;              // viewer only
    std::optional<std::string> password;  // viewer only; never empty when present
    // Viewer only: what its user lets the host share with it. The host grants no more than
    // this, and nothing outside it is acted on whatever the host grants; view is always asked.
    std::uint8_t requested_permissions = permission::all;
    std::uint32_t code_ttl_secs = 600;
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(150);
    std::chrono::milliseconds handshake_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds approval_timeout = std::chrono::seconds(120);
    std::chrono::milliseconds refresh_interval = std::chrono::seconds(1);
    std::uint8_t max_fps = 30;
    std::uint8_t max_quality = 70;
    bool h264_enabled = true;
    // Viewer: the host's sound plays here. Host: its sound goes out while the screen is shared.
    bool audio_enabled = true;
    bool upnp_enabled = true;
    bool include_loopback = false;
    bool lan_discovery = true;
    bool persist_identity = true;
    std::uint64_t max_incoming_size = 4'294'967'296;
    std::optional<std::filesystem::path> download_folder;   // absent: the Downloads folder
    std::optional<std::filesystem::path> unattended_store;  // absent: data folder's unattended.bin
    // How long a file receiver waits for each frame of a data stream, and for the data stream of
    // an accepted transfer to start. Tests shorten it.
    std::chrono::milliseconds file_frame_timeout = std::chrono::seconds(30);
    // For tests only, never set by the user interface: the sender flips the byte at this offset
    // of every file it sends after hashing it, so the receiver's digest check must fail...
    std::optional<std::uint64_t> corrupt_sent_file_byte;
    // ...and stops sending a file once this many bytes have gone out, until it is stopped (at
    // 0 it does not even open the file's data stream).
    std::optional<std::uint64_t> stall_sent_file_at;
    // For benchmarks only, never set by the user interface: files are sent without their digest
    // (the end frame carries zeros) and received without checking it, to show what hashing costs.
    // Both sides must set it.
    bool skip_file_hashing = false;
    // Transport durations; the user interface never changes them, tests shorten them.
    net::TransportOptions transport;
    // How long nothing may arrive from the peer in the active phase before the session reports
    // it silent (PeerSilent). Absent: derived from the transport's keep-alive interval, see
    // peer_silence_threshold.
    std::optional<std::chrono::milliseconds> peer_silence_after;
};

}  // namespace varnik::session
