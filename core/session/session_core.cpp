/*
 * Carries a session through the steps that hosts and viewers share, with one inbox as the meeting
 * point. A background task moves user commands from their queue into that inbox, where network
 * results and control items arrive too. next_step() takes items out and filters out commands, and
 * expect_hello() builds on it. When a step cannot go on, it returns a SessionOutcome as its error,
 * and finish() releases the parts and turns the outcome into the Closed event.
 */
#include "session/session_core.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "common/log.hpp"

namespace varnik::session {

// A closed command queue counts as a wish to end, just like an explicit Close, which sits one
// variant deeper.
bool is_close(const InboxItem& item) {
    if (std::holds_alternative<inbox::CommandsClosed>(item)) {
        return true;
    }
    auto* command = std::get_if<SessionCommand>(&item);
    return command != nullptr && std::holds_alternative<command::Close>(*command);
}

// Members are initialised in declaration order: network_ keeps a reference to config_ and takes
// the inbox channel, so both must stay declared before it.
SessionCore::SessionCore(asio::any_io_executor strand, SessionConfig config,
                         std::shared_ptr<CommandChannel> commands,
                         std::shared_ptr<EventChannel> events)
    : strand_(strand),
      config_(std::move(config)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      inbox_(strand),
      network_(strand, config_, inbox_.channel()),
      control_(strand, inbox_, config_.transport.idle_timeout) {}

void SessionCore::start_commands() {
    command_forwarder_.start(strand_, forward_commands());
}

asio::awaitable<void> SessionCore::forward_commands() {
    auto inbox = inbox_.channel();
    for (;;) {
        asio::error_code ec;
        auto command =
            co_await commands_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        InboxItem item = ec ? InboxItem{inbox::CommandsClosed{}} : InboxItem{std::move(command)};
        // Delivery comes before the check of ec, so that the CommandsClosed item made from a
        // failed receive still reaches the inbox before the task ends.
        if (!co_await deliver(inbox, std::move(item)) || ec) {
            co_return;
        }
    }
}

asio::awaitable<void> SessionCore::emit(SessionEvent event) {
    asio::error_code ignored;
    // Without the redirected error, a closed channel would make use_awaitable throw here.
    co_await events_->async_send(asio::error_code{}, std::move(event),
                                 asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<std::expected<Prepared, SessionOutcome>> SessionCore::prepare(identity::Role role) {
    using Result = std::expected<Prepared, SessionOutcome>;
    auto identity = identity::load_or_create_identity(role, config_.persist_identity);
    if (!identity) {
        co_return Result(std::unexpect, failed(net::NetError{net::NetError::Kind::Identity, ""}));
    }
    auto gathered = co_await network_.gather();
    if (!gathered) {
        co_return Result(std::unexpect, failed(std::move(gathered.error())));
    }
    SessionEvent network = event::NetworkInfo{gathered->nat};
    co_await emit(std::move(network));
    co_return Prepared{*identity, std::move(gathered->candidates)};
}

asio::awaitable<std::expected<InboxItem, SessionOutcome>> SessionCore::next_step(
    Clock::time_point deadline) {
    using Result = std::expected<InboxItem, SessionOutcome>;
    for (;;) {
        auto item = co_await inbox_.next(deadline);
        if (!item) {
            co_return Result(std::unexpect, failed(SessionFailure::Timeout));
        }
        if (is_close(*item)) {
            // This outcome holds a value, an absent reason, although it travels as the error of
            // Result: a close is a normal end.
            co_return Result(std::unexpect, SessionOutcome(std::nullopt));
        }
        if (auto* command = std::get_if<SessionCommand>(&*item)) {
            if (early_command_) {
                co_await early_command_(*command);
            }
            // The deadline is a fixed point in time, so commands do not extend it: with 10 s left
            // and a handler that takes 3 s, 7 s remain.
            continue;
        }
        co_return std::move(*item);
    }
}

asio::awaitable<std::expected<msg::Hello, SessionOutcome>> SessionCore::expect_hello(
    std::chrono::milliseconds timeout) {
    using Result = std::expected<msg::Hello, SessionOutcome>;
    auto deadline = Clock::now() + timeout;
    for (;;) {
        auto item = co_await next_step(deadline);
        if (!item) {
            co_return Result(std::unexpect, std::move(item.error()));
        }
        if (auto* ended = std::get_if<inbox::ControlEnded>(&*item)) {
            // A control channel that ended without an error of its own is reported as Closed,
            // which to_code() turns into ConnLost.
            co_return Result(
                std::unexpect,
                failed(ended->error ? *ended->error : SessionError{SessionFailure::Closed}));
        }
        auto* received = std::get_if<inbox::Message>(&*item);
        if (received == nullptr) {
            continue;  // a late result of a side task that is already done with
        }
        auto* hello = std::get_if<msg::Hello>(&received->message);
        if (hello == nullptr) {
            co_return Result(std::unexpect, failed(SessionFailure::ProtocolViolation));
        }
        if (hello->protocol != msg::protocol_version) {
            co_await control_.send_bye(ErrorCode::ConnVersionIncompatible);
            co_return Result(std::unexpect, failed(SessionFailure::IncompatibleVersion));
        }
        // The name is the peer's to choose and up to a frame long; what is shown and logged of
        // it is bounded here, at a character boundary (the wire already checked the UTF-8).
        hello->device_name.resize(net::cut_utf8(hello->device_name, max_peer_name_bytes).size());
        co_return std::move(*hello);
    }
}

asio::awaitable<void> SessionCore::finish(SessionOutcome outcome, const char* role) {
    // The sources stop before the inbox they deliver into is closed. Closed is emitted after that,
    // so whoever receives it can rely on the session's network parts being released.
    co_await command_forwarder_.stop();
    co_await control_.close();
    co_await network_.close();
    inbox_.close();

    std::optional<ErrorCode> reason;
    if (outcome) {
        reason = *outcome;
    } else {
        spdlog::info("{} session ended with an error error=\"{}\"", role, to_text(outcome.error()));
        reason = to_code(outcome.error());
    }
    // An empty reason compares unequal to the code, so a normal end gives false even when the flag
    // is set.
    const bool unheard = peer_unheard_ && reason == ErrorCode::ConnNatTraversalFailed;
    SessionEvent closed = event::Closed{reason, unheard};
    co_await emit(std::move(closed));
    commands_->close();
}

}  // namespace varnik::session
