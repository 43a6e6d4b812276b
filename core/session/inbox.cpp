/*
 * Queues everything a session waits for in one channel, so that a single reader takes items in
 * turn, with an optional time limit. The limit travels through the same channel, as a mark that
 * the timer posts.
 */
#include "session/inbox.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace varnik::session {

asio::awaitable<bool> deliver(const std::shared_ptr<InboxChannel>& channel, InboxItem item) {
    // A full channel makes the sender wait; false means the item was not taken, as after close().
    asio::error_code ec;
    co_await channel->async_send(asio::error_code{}, std::move(item),
                                 asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

Inbox::Inbox(asio::any_io_executor strand)
    : channel_(std::make_shared<InboxChannel>(strand, capacity)), timer_(strand) {}

Inbox::~Inbox() {
    close();
}

void Inbox::close() {
    timer_.cancel();
    channel_->close();
}

asio::awaitable<std::optional<InboxItem>> Inbox::next(std::optional<Clock::time_point> deadline) {
    // Numbers this wait so that marks can be told apart: if wait 5 got an item just as its timer
    // fired, wait 6 meets mark 5 and skips it.
    std::uint64_t generation = ++generation_;
    if (deadline) {
        if (Clock::now() >= *deadline) {
            co_return std::nullopt;
        }
        timer_.expires_at(*deadline);
        timer_.async_wait([channel = channel_, generation](asio::error_code ec) {
            if (!ec) {
                // A full inbox drops the mark; the loop then finds the deadline passed itself.
                channel->try_send(asio::error_code{}, InboxItem{inbox::Deadline{generation}});
            }
        });
    }
    for (;;) {
        asio::error_code ec;
        auto item = co_await channel_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        // A closed channel gives the same empty result as a passed deadline.
        if (ec) {
            co_return std::nullopt;
        }
        if (auto* mark = std::get_if<inbox::Deadline>(&item)) {
            if (mark->generation == generation) {
                co_return std::nullopt;
            }
            continue;  // left over from an earlier wait
        }
        if (deadline) {
            timer_.cancel();
        }
        co_return item;
    }
}

}  // namespace varnik::session
