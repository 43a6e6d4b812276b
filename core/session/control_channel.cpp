#include "session/control_channel.hpp"

#include "common/log.hpp"

namespace varnik::session {
namespace {

constexpr auto bye_drain_time = std::chrono::seconds(1);

asio::awaitable<void> run_finish(net::SendStream& stream) {
    co_await stream.finish();
}

}  // namespace

ControlChannel::ControlChannel(asio::any_io_executor strand, Inbox& inbox)
    : strand_(strand), inbox_(inbox) {}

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
    auto frame = encode_frame(message);
    if (!frame) {
        // Only text that is not UTF-8 fails here; it is dropped rather than ending the session.
        spdlog::warn("control message could not be encoded; dropped error=\"{}\"",
                     frame.error().text());
        co_return Result{};
    }
    auto written = co_await stream_->send.write_all(*frame);
    if (!written) {
        co_return Result(std::unexpect, SessionError{written.error()});
    }
    co_return Result{};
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
