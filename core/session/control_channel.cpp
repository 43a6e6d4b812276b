#include "session/control_channel.hpp"

#include "common/log.hpp"

namespace varnik::session {
namespace {

constexpr auto bye_drain_time = std::chrono::seconds(1);
// Bytes the control stream may hold unsent (held back by the peer's flow control) before the
// session gives the peer up: room for two of the largest messages.
constexpr std::size_t control_unsent_limit = 2 * max_frame_payload;

asio::awaitable<void> run_finish(net::SendStream& stream) {
    co_await stream.finish();
}

}  // namespace

ControlChannel::ControlChannel(asio::any_io_executor strand, Inbox& inbox,
                               std::chrono::milliseconds stall_limit)
    : strand_(strand), inbox_(inbox), stall_limit_(stall_limit) {}

void ControlChannel::open(net::BidiStream stream) {
    stream_.emplace(std::move(stream));
    reader_.start(strand_, read());
}

asio::awaitable<void> ControlChannel::read() {
    auto inbox = inbox_.channel();
    ReceiveBuffer buffer;
    for (;;) {
        auto received = co_await receive_message(stream_->recv, buffer);
        if (received) {
            InboxItem item = inbox::Message{std::move(*received)};
            if (!co_await deliver(inbox, std::move(item))) {
                co_return;
            }
            continue;
        }
        std::optional<SessionError> error;
        const auto& failure = received.error();
        if (auto* frame = std::get_if<FrameError>(&failure)) {
            error = net::NetError{net::NetError::Kind::MalformedMessage, frame->text()};
        } else if (auto* transport = std::get_if<net::NetError>(&failure)) {
            error = *transport;
        }
        InboxItem item = inbox::ControlEnded{std::move(error)};
        co_await deliver(inbox, std::move(item));
        co_return;
    }
}

asio::awaitable<std::expected<void, SessionError>> ControlChannel::send(SessionMessage message) {
    using Result = std::expected<void, SessionError>;
    if (!stream_) {
        co_return Result(std::unexpect, SessionFailure::Closed);
    }
    auto& stream = stream_->send;
    // Bytes of the control stream that have gone out to the network.
    const std::uint64_t sent = stream.written() - stream.unsent();
    const bool pong = std::holds_alternative<msg::Pong>(message);
    if (pong && sent < last_pong_end_) {
        // The previous answer has not gone out yet: a peer that pings without reading gets no
        // queue of answers.
        co_return Result{};
    }
    if (!moving(sent)) {
        co_return Result(std::unexpect, net::NetError{net::NetError::Kind::Closed, {}});
    }
    auto frame = encode_frame(message);
    if (!frame) {
        // Only text that is not UTF-8 fails here; it is dropped rather than ending the session.
        spdlog::warn("control message could not be encoded; dropped error=\"{}\"",
                     frame.error().text());
        co_return Result{};
    }
    // Never waits: the session loop must stay free for commands (a close above all), and what
    // the stream may hold is bounded just above.
    if (auto written = stream.write_now(*frame); !written) {
        co_return Result(std::unexpect, SessionError{written.error()});
    }
    if (pong) {
        last_pong_end_ = stream.written();
    }
    co_return Result{};
}

bool ControlChannel::moving(std::uint64_t sent) {
    const auto now = Inbox::Clock::now();
    const std::size_t unsent = stream_->send.unsent();
    if (unsent == 0 || sent != progress_offset_) {
        progress_offset_ = sent;
        progress_at_ = now;
    } else if (now - progress_at_ >= stall_limit_) {
        spdlog::warn("the peer has not read the control stream for the idle time; giving up");
        return false;
    }
    if (unsent > control_unsent_limit) {
        spdlog::warn("the peer does not read the control stream; giving up unsent={}", unsent);
        return false;
    }
    return true;
}

asio::awaitable<void> ControlChannel::send_bye(std::optional<ErrorCode> reason) {
    if (!stream_) {
        co_return;
    }
    SessionMessage bye = msg::Bye{reason};
    auto deadline = Inbox::Clock::now() + bye_drain_time;
    if (co_await send(std::move(bye))) {
        // Finishing waits for the peer's acknowledgement; it gets the drain time and no more.
        SideTask finisher;
        finisher.start(strand_, run_finish(stream_->send));
        for (;;) {
            auto item = co_await inbox_.next(deadline);
            if (!item || std::holds_alternative<inbox::ControlEnded>(*item)) {
                break;
            }
        }
        co_await finisher.stop();
    }
}

asio::awaitable<void> ControlChannel::close() {
    co_await reader_.stop();
    stream_.reset();
}

}  // namespace varnik::session
