/*
 * Drives an active session from a single inbox loop: features are started, the peer's streams are
 * fed into the same inbox as messages and commands, and each item is handled to completion before
 * the next is read. A handler answers with an empty optional to go on or with an outcome that ends
 * the loop. Errors from features and failed writes become such outcomes. Whichever way the loop
 * ends, the stream acceptor and the features are stopped before the result is returned.
 */
#include "session/active_phase.hpp"

#include "common/log.hpp"

namespace varnik::session {
namespace {

// Passes the peer's unidirectional streams into the inbox, in the order they arrived, until the
// connection ends.
asio::awaitable<void> accept_streams(net::QuicConnection connection,
                                     std::shared_ptr<InboxChannel> inbox) {
    for (;;) {
        auto stream = co_await connection.accept_uni();
        if (!stream) {
            co_return;
        }
        InboxItem opened = inbox::StreamOpened{std::move(*stream)};
        // The next stream is accepted only once this one has been delivered, which keeps the
        // arrival order.
        if (!co_await deliver(inbox, std::move(opened))) {
            co_return;
        }
    }
}

}  // namespace

asio::awaitable<SessionOutcome> ActivePhase::run() {
    std::optional<SessionOutcome> outcome;
    for (auto& feature : features_) {
        // The first failure skips the remaining starts and the loop, yet stop_features() below
        // still stops all features, including those never started.
        if (auto started = co_await feature->start(); !started) {
            outcome = failed(std::move(started.error()));
            break;
        }
    }
    // Streams are taken only after every start() has succeeded, so no feature is offered one
    // before it is ready.
    if (!outcome) {
        take_streams();
    }
    while (!outcome) {
        auto item = co_await core_.inbox().next(std::nullopt);
        if (!item || is_close(*item)) {
            co_await stop_features();
            co_await core_.control().send_bye(std::nullopt);
            co_return SessionOutcome(std::nullopt);
        }
        outcome = co_await handle(*item);
    }
    co_await stop_features();
    co_return std::move(*outcome);
}

asio::awaitable<std::optional<SessionOutcome>> ActivePhase::handle(InboxItem& item) {
    if (auto* ended = std::get_if<inbox::ControlEnded>(&item)) {
        // A control stream that ended without an error still ends the session, reported as Closed.
        co_return failed(ended->error ? *ended->error : SessionError{SessionFailure::Closed});
    }
    if (auto* received = std::get_if<inbox::Message>(&item)) {
        co_return co_await on_message(received->message);
    }
    if (auto* command = std::get_if<SessionCommand>(&item)) {
        co_return co_await on_command(*command);
    }
    if (auto* outgoing = std::get_if<inbox::Outgoing>(&item)) {
        SessionMessage message = std::move(outgoing->message);
        co_return co_await sent(std::move(message));
    }
    if (auto* failure = std::get_if<inbox::FeatureFailed>(&item)) {
        co_return failed(std::move(failure->error));
    }
    if (auto* opened = std::get_if<inbox::StreamOpened>(&item)) {
        co_return co_await on_stream(opened->stream);
    }
    co_return std::nullopt;  // a late result of a side task of an earlier phase
}

asio::awaitable<std::optional<SessionOutcome>> ActivePhase::on_message(SessionMessage& message) {
    if (auto* chat = std::get_if<msg::Chat>(&message)) {
        // A line over the limit is dropped and the session goes on.
        if (!chat_rate_.admit(TokenBucket::Clock::now())) {
            co_return std::nullopt;
        }
        SessionEvent text = event::Text{std::move(chat->text)};
        co_await core_.emit(std::move(text));
        co_return std::nullopt;
    }
    if (auto* ping = std::get_if<msg::Ping>(&message)) {
        SessionMessage pong = msg::Pong{ping->value};
        co_return co_await sent(std::move(pong));
    }
    if (auto* bye = std::get_if<msg::Bye>(&message)) {
        // The peer's reason becomes the outcome, and run() sends no Bye in return on this path.
        co_return SessionOutcome(bye->reason);
    }
    // The result has three cases: an error ends the session, true means handled, and false means
    // that no feature wanted the message, which is only logged.
    auto taken = co_await offer(message, &Feature::on_message);
    if (taken && !*taken) {
        spdlog::debug("control message not handled; dropped tag={}", message.index());
    }
    co_return taken ? std::nullopt : std::optional(failed(std::move(taken.error())));
}

asio::awaitable<std::optional<SessionOutcome>> ActivePhase::on_command(SessionCommand& command) {
    if (auto* text = std::get_if<command::SendText>(&command)) {
        SessionMessage chat = msg::Chat{std::move(text->text)};
        co_return co_await sent(std::move(chat));
    }
    auto taken = co_await offer(command, &Feature::on_command);
    if (taken && !*taken) {
        spdlog::debug("command does not apply to this session; dropped command={}",
                      command.index());
    }
    co_return taken ? std::nullopt : std::optional(failed(std::move(taken.error())));
}

asio::awaitable<std::optional<SessionOutcome>> ActivePhase::on_stream(net::IncomingStream& stream) {
    auto taken = co_await offer(stream, &Feature::on_stream);
    if (taken && !*taken) {
        spdlog::debug("incoming stream not taken; dropped kind={}", stream.kind);
    }
    co_return taken ? std::nullopt : std::optional(failed(std::move(taken.error())));
}

void ActivePhase::take_streams() {
    // Without a connection there are no streams to accept, but features still get messages and
    // commands.
    std::optional<net::QuicConnection> connection = core_.network().connection();
    if (!connection) {
        return;
    }
    bool any = false;
    for (const auto& feature : features_) {
        for (const StreamKind kind : feature->stream_kinds()) {
            // Kinds are registered before the acceptor starts, so the connection already knows
            // them when the first stream is accepted.
            connection->take_stream_kind(static_cast<std::uint8_t>(kind));
            any = true;
        }
    }
    if (any) {
        // The acceptor coroutine holds its own connection and channel handles, because the local
        // connection is gone once this function returns.
        stream_acceptor_.start(core_.strand(),
                               accept_streams(*connection, core_.inbox().channel()));
    }
}

template <typename Item>
asio::awaitable<Claimed> ActivePhase::offer(Item& item,
                                            asio::awaitable<Claimed> (Feature::*handler)(Item&)) {
    // The loop suspends while it iterates, so add() must not run meanwhile: growing the vector
    // would invalidate the iterator.
    for (auto& feature : features_) {
        auto claimed = co_await ((*feature).*handler)(item);
        // Stops at an error as well as at a claim: if the second of three features answers true,
        // the third is never asked. With no features the result is false.
        if (!claimed || *claimed) {
            co_return claimed;
        }
    }
    co_return false;
}

asio::awaitable<std::optional<SessionOutcome>> ActivePhase::sent(SessionMessage message) {
    if (auto written = co_await core_.control().send(std::move(message)); !written) {
        co_return failed(std::move(written.error()));
    }
    co_return std::nullopt;
}

asio::awaitable<void> ActivePhase::stop_features() {
    // The acceptor goes first, so it delivers no further streams while the features shut down.
    co_await stream_acceptor_.stop();
    // Last added first: a feature may rely on one added before it.
    for (auto it = features_.rbegin(); it != features_.rend(); ++it) {
        co_await (*it)->stop();
    }
    // Features are destroyed only after all have stopped, so one still stopping can use those
    // added before it.
    features_.clear();
}

}  // namespace varnik::session
