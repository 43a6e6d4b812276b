#include "session/file_transfer.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "session/files/file_frames.hpp"
#include "session/files/file_progress.hpp"
#include "session/files/file_reader.hpp"
#include "session/files/file_receiver.hpp"
#include "session/files/file_transfer_state.hpp"
#include "session/peer_rate.hpp"
#include "session/permissions.hpp"

namespace varnik::session {
namespace {

namespace fs = std::filesystem;
using files::FileActions;
using Clock = std::chrono::steady_clock;

// What crosses between a transfer's task and its worker thread at once: several whole frames, so
// that the hand-over between threads (a few wake-ups each) is paid once per quarter MiB rather
// than once per frame.
constexpr std::size_t frames_per_item = 4;
constexpr std::size_t item_bytes = frames_per_item * (files::frame_prefix_size + files::file_frame_max);
// Items queued between the task and its worker, each direction: enough to keep disk and network
// busy at once, little enough that memory stays about a MiB per transfer.
constexpr std::size_t queue_depth = 4;
// The peer's data stream must name its transfer within this.
constexpr auto transfer_id_wait = std::chrono::seconds(5);
// How long a receiver whose stream was reset waits for the sender's FileCancel to explain it.
constexpr auto cancel_grace = std::chrono::seconds(1);

// From the reading worker to the sending task: whole data frames, then maybe the end frame, or
// the error that ended the reading.
struct SendItem {
    Bytes frames;
    std::uint64_t data = 0;  // file bytes in `frames`
    bool end = false;  // `frames` closes with the end frame
    std::optional<ErrorCode> error;
};
SendItem send_failure(ErrorCode code) {
    SendItem item;
    item.error = code;
    return item;
}
using SendChannel = asio::experimental::concurrent_channel<void(asio::error_code, SendItem)>;

// From the receiving task to the writing worker: the bytes of whole data frames, in file order,
// then maybe the digest of the end frame.
struct ReceiveItem {
    Bytes data;
    std::optional<crypto::Sha256Digest> digest;
};
using ReceiveChannel = asio::experimental::concurrent_channel<void(asio::error_code, ReceiveItem)>;

// From the writing worker back: a progress count, the stored file, or the error that ended it.
struct WriteReply {
    std::uint64_t progress = 0;
    std::optional<fs::path> stored;
    std::optional<ErrorCode> error;
};
WriteReply write_failure(ErrorCode code) {
    WriteReply reply;
    reply.error = code;
    return reply;
}
using ReplyChannel = asio::experimental::concurrent_channel<void(asio::error_code, WriteReply)>;

// Later sends and receives fail at once, and those waiting now are woken with an error.
template <typename Channel>
void close_channel(Channel& channel) {
    channel.close();
    channel.cancel();
}

// Hands `item` to the strand, blocking the worker while the queue is full; false once the
// queue has been closed (the transfer has ended).
template <typename Channel, typename Item>
bool put(Channel& channel, Item item) {
    try {
        channel.async_send(asio::error_code{}, std::move(item), asio::use_future).get();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The reading worker of one outgoing transfer. `corrupt_at` flips the byte at that offset after
// it has been hashed, and `hashing` off sends no digest (tests and benchmarks only).
void read_file(std::shared_ptr<SendChannel> out, fs::path source, std::uint64_t size,
               std::optional<std::uint64_t> corrupt_at, bool hashing) {
    auto reader = files::FileReader::open(source, size, hashing);
    if (!reader) {
        put(*out, send_failure(reader.error()));
        return;
    }
    for (bool ended = false; !ended;) {
        SendItem item;
        item.frames.reserve(item_bytes);
        // The file is read straight into place behind each frame's prefix.
        for (std::size_t i = 0; i < frames_per_item; ++i) {
            const std::uint64_t offset = reader->done();
            const std::size_t at = item.frames.size() + files::frame_prefix_size;
            item.frames.resize(at + files::file_frame_max);
            auto chunk = reader->next(std::span(item.frames).subspan(at));
            if (!chunk) {
                put(*out, send_failure(chunk.error()));
                return;
            }
            item.frames.resize(at + chunk->size());
            if (chunk->empty()) {
                item.frames.resize(at - files::frame_prefix_size);
                const auto end = files::encode_end_frame(reader->digest());
                item.frames.insert(item.frames.end(), end.begin(), end.end());
                item.end = ended = true;
                break;
            }
            const auto prefix = files::encode_data_prefix(chunk->size());
            if (!prefix) {
                put(*out, send_failure(prefix.error()));
                return;
            }
            std::copy(prefix->begin(), prefix->end(),
                      item.frames.begin() + static_cast<std::ptrdiff_t>(at - files::frame_prefix_size));
            if (corrupt_at && *corrupt_at >= offset && *corrupt_at < offset + chunk->size()) {
                item.frames[at + (*corrupt_at - offset)] ^= 0xFF;
            }
            item.data += chunk->size();
        }
        if (!put(*out, std::move(item))) {
            return;
        }
    }
}

// The writing worker of one incoming transfer: writes and hashes each frame into the part file
// and checks and stores the file at the end. The part file is deleted when it returns without
// having stored it.
void write_file(std::shared_ptr<ReceiveChannel> in, std::shared_ptr<ReplyChannel> out,
                std::uint64_t size, files::PartFile part, bool hashing) {
    auto fail = [&](ErrorCode code) {
        put(*out, write_failure(code));
        close_channel(*in);
    };
    auto receiver = files::FileReceiver::start(size, std::move(part), hashing);
    if (!receiver) {
        fail(receiver.error());
        return;
    }
    for (;;) {
        ReceiveItem item;
        try {
            item = in->async_receive(asio::use_future).get();
        } catch (const std::system_error&) {
            return;  // the transfer has ended
        }
        if (!item.data.empty()) {
            auto written = receiver->on_data(item.data);
            if (!written) {
                fail(written.error());
                return;
            }
            if (*written) {
                WriteReply progress;
                progress.progress = **written;
                if (!put(*out, std::move(progress))) {
                    return;
                }
            }
        }
        if (item.digest) {
            auto stored = receiver->on_end(*item.digest);
            if (!stored) {
                fail(stored.error());
                return;
            }
            WriteReply done;
            done.stored = std::move(*stored);
            put(*out, std::move(done));
            return;
        }
    }
}

// Fills `buffer` from the stream before `deadline`: CONN_TIMEOUT when it passes, CONN_LOST when
// the stream fails (the sender reset it) and FILE_TRANSFER_FAILED when it ends first.
asio::awaitable<std::expected<void, ErrorCode>> read_before(net::RecvStream& stream,
                                                            std::span<std::uint8_t> buffer,
                                                            Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto got = co_await stream.read_some(buffer.subspan(done), deadline);
        if (!got) {
            co_return std::unexpected(got.error().kind == net::NetError::Kind::Timeout
                                          ? ErrorCode::ConnTimeout
                                          : ErrorCode::ConnLost);
        }
        if (*got == 0) {
            co_return std::unexpected(ErrorCode::FileTransferFailed);
        }
        done += *got;
    }
    co_return std::expected<void, ErrorCode>{};
}

class FileTransferFeature final : public Feature {
  public:
    FileTransferFeature(SessionCore& core, identity::Role role, std::uint8_t permissions)
        : core_(core),
          state_(role, permissions, core.config().max_incoming_size),
          permitted_(permission::has(permissions, permission::files)) {}

    asio::awaitable<Claimed> on_message(SessionMessage& message) override {
        if (const auto* offer = std::get_if<msg::FileOffer>(&message);
            offer != nullptr && !offer_rate_.admit(Clock::now())) {
            FileActions declined = state_.turn_away(*offer);
            co_return co_await perform(std::move(declined), false);
        }
        auto actions = state_.on_message(message);
        if (!actions) {
            co_return false;
        }
        co_return co_await perform(std::move(*actions), false);
    }

    asio::awaitable<Claimed> on_command(SessionCommand& command) override {
        if (auto* send = std::get_if<command::SendFile>(&command)) {
            co_return co_await send_file(send->path);
        }
        if (auto* respond = std::get_if<command::FileRespond>(&command)) {
            auto actions = files::respond_and_prepare(state_, respond->transfer_id,
                                                      respond->accept,
                                                      core_.config().download_folder);
            co_return co_await perform(std::move(actions), false);
        }
        if (auto* cancel = std::get_if<command::FileCancel>(&command)) {
            FileActions actions = state_.cancel(cancel->transfer_id);
            // The peer hears of the cancel before the stream is reset under it.
            std::stable_partition(actions.begin(), actions.end(), [](const auto& action) {
                return std::holds_alternative<files::action::Send>(action);
            });
            co_return co_await perform(std::move(actions), false);
        }
        co_return false;
    }

    std::span<const StreamKind> stream_kinds() const override {
        if (!permitted_) {
            return {};
        }
        return kinds_;
    }

    asio::awaitable<Claimed> on_stream(net::IncomingStream& stream) override {
        if (stream.kind != static_cast<std::uint8_t>(StreamKind::File)) {
            co_return false;
        }
        // A peer may not park more streams than it could have transfers; extra ones are stopped.
        if (!permitted_ || acceptors_.size() >= files::MAX_FILE_TRANSFERS) {
            co_return true;
        }
        const std::uint64_t key = next_acceptor_++;
        auto task = std::make_unique<Task>();
        Task& started = *task;
        acceptors_.emplace(key, std::move(task));
        started.side.start(core_.strand(), accept_stream(key, std::move(stream.stream)));
        co_return true;
    }

    asio::awaitable<void> stop() override {
        stopping_ = true;
        auto acceptors = std::move(acceptors_);
        for (auto& [key, task] : acceptors) {
            co_await end_task(std::move(task));
        }
        auto tasks = std::move(tasks_);
        for (auto& [id, task] : tasks) {
            co_await end_task(std::move(task));
        }
        auto watchdogs = std::move(watchdogs_);
        for (auto& [id, task] : watchdogs) {
            co_await end_task(std::move(task));
        }
        // Whatever is still under way ends with the session; part files not yet handed to a
        // receiver go with the state.
        auto live = std::move(live_);
        for (const std::uint32_t id : live) {
            SessionEvent failure = event::FileFailed{id, ErrorCode::ConnLost};
            co_await core_.emit(std::move(failure));
        }
    }

  private:
    // A side task with the worker thread it may own and what unblocks that thread.
    struct Task {
        SideTask side;
        std::function<void()> close;
        std::thread worker;

        // Ends the worker; the task itself has ended or is ending.
        void release() {
            if (close) {
                close();
            }
            if (worker.joinable()) {
                worker.join();
            }
        }
    };

    static asio::awaitable<void> end_task(std::unique_ptr<Task> task) {
        if (!task) {
            co_return;
        }
        co_await task->side.stop();
        task->release();
    }

    asio::awaitable<Claimed> send_file(const std::string& path) {
        auto checked = state_.send_file(path);
        if (auto* failure = std::get_if<event::FileFailed>(&checked)) {
            SessionEvent event = *failure;
            co_await core_.emit(std::move(event));
            co_return true;
        }
        const auto& offer = std::get<files::OutgoingOffer>(checked);
        SessionMessage message = offer.message();
        if (auto sent = co_await core_.control().send(std::move(message)); !sent) {
            co_return Claimed(std::unexpect, std::move(sent.error()));
        }
        SessionEvent started = state_.offer_sent(offer);
        note(started);
        co_await core_.emit(std::move(started));
        co_return true;
    }

    // Carries out `actions` front to back. From the phase's loop a message goes straight out and
    // a failure to send ends the session; from a side task it goes through the inbox.
    asio::awaitable<Claimed> perform(FileActions actions, bool from_task) {
        for (auto& action : actions) {
            if (auto* send = std::get_if<files::action::Send>(&action)) {
                if (from_task) {
                    InboxItem item = inbox::Outgoing{std::move(send->message)};
                    co_await deliver(core_.inbox().channel(), std::move(item));
                } else if (auto sent = co_await core_.control().send(std::move(send->message));
                           !sent) {
                    co_return Claimed(std::unexpect, std::move(sent.error()));
                }
            } else if (auto* emit = std::get_if<files::action::Emit>(&action)) {
                note(emit->event);
                const auto* started = std::get_if<event::FileStarted>(&emit->event);
                const std::optional<std::uint32_t> awaited =
                    started != nullptr && !started->outgoing ? std::optional(started->id)
                                                             : std::nullopt;
                co_await core_.emit(std::move(emit->event));
                if (awaited && !stopping_) {
                    watch_for_stream(*awaited);
                }
            } else if (auto* start = std::get_if<files::action::StartSender>(&action)) {
                if (!stopping_) {
                    start_sender(start->id, start->source, start->size);
                }
            } else if (auto* stop = std::get_if<files::action::StopTask>(&action)) {
                co_await stop_task(stop->id);
            }
        }
        co_return true;
    }

    // Keeps the ids of the transfers the user has been told about and not yet told the end of.
    void note(const SessionEvent& event) {
        if (const auto* offer = std::get_if<event::FileOffer>(&event)) {
            live_.insert(offer->id);
        } else if (const auto* started = std::get_if<event::FileStarted>(&event)) {
            live_.insert(started->id);
        } else if (const auto* finished = std::get_if<event::FileFinished>(&event)) {
            live_.erase(finished->id);
        } else if (const auto* failure = std::get_if<event::FileFailed>(&event)) {
            live_.erase(failure->id);
        }
    }

    asio::awaitable<void> stop_task(std::uint32_t id) {
        auto found = tasks_.find(id);
        if (found == tasks_.end()) {
            co_return;
        }
        auto task = std::move(found->second);
        tasks_.erase(found);
        co_await end_task(std::move(task));
    }

    // The last step of a transfer's task: its worker is ended (a receiver's part file is gone
    // then) before the outcome is reported. Nothing is reported when the transfer was stopped
    // meanwhile; whoever stopped it does that.
    bool task_ended(std::uint32_t id, const Task* self) {
        auto found = tasks_.find(id);
        if (found == tasks_.end() || found->second.get() != self) {
            return false;
        }
        auto task = std::move(found->second);
        tasks_.erase(found);
        task->release();
        return true;  // only the frame of the calling coroutine runs on
    }

    // --- Sending ---

    void start_sender(std::uint32_t id, fs::path source, std::uint64_t size) {
        auto task = std::make_unique<Task>();
        Task& started = *task;
        tasks_[id] = std::move(task);
        started.side.start(core_.strand(), run_sender(id, &started, std::move(source), size));
    }

    asio::awaitable<void> run_sender(std::uint32_t id, Task* self, fs::path source,
                                     std::uint64_t size) {
        auto sent = co_await send_data(id, *self, std::move(source), size);
        if (sent) {
            // Done; the transfer stays listed until the receiver confirms it.
            task_ended(id, self);
            co_return;
        }
        const ErrorCode code = sent.error();
        if (code == ErrorCode::ConnLost) {
            // A receiver that cancels stops the stream and sends FileCancel, which may come
            // second: give it a moment to stop this task with FILE_CANCELLED.
            asio::steady_timer grace(core_.strand(), cancel_grace);
            co_await grace.async_wait(asio::use_awaitable);
        }
        spdlog::warn("sending file failed id={} reason={}", id, to_text(code));
        if (task_ended(id, self)) {
            FileActions actions = state_.sender_failed(id, code);
            co_await perform(std::move(actions), true);
        }
    }

    asio::awaitable<std::expected<void, ErrorCode>> send_data(std::uint32_t id, Task& task,
                                                              fs::path source,
                                                              std::uint64_t size) {
        auto frames = std::make_shared<SendChannel>(core_.strand(), queue_depth);
        task.close = [frames] { close_channel(*frames); };
        task.worker = std::thread(read_file, frames, std::move(source), size,
                                  core_.config().corrupt_sent_file_byte,
                                  !core_.config().skip_file_hashing);
        auto connection = core_.network().connection();
        if (!connection) {
            co_return std::unexpected(ErrorCode::ConnLost);
        }
        const auto& stall = core_.config().stall_sent_file_at;
        if (stall && *stall == 0) {
            co_await wait_forever();  // not even the stream's start goes out
        }
        const auto header = files::encode_transfer_id(id);
        auto stream = co_await open_stream(*connection, StreamKind::File, ByteView(header));
        if (!stream) {
            co_return std::unexpected(ErrorCode::ConnLost);
        }
        files::ProgressMeter meter;
        for (;;) {
            asio::error_code ec;
            SendItem item =
                co_await frames->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                co_return std::unexpected(ErrorCode::FileIo);
            }
            if (item.error) {
                co_return std::unexpected(*item.error);
            }
            if (auto written = co_await stream->write_owned(std::move(item.frames)); !written) {
                co_return std::unexpected(ErrorCode::ConnLost);
            }
            if (item.end) {
                break;
            }
            if (meter.advance(item.data)) {
                SessionEvent progress = event::FileProgress{id, meter.done(), size};
                co_await core_.emit(std::move(progress));
            }
            if (stall && meter.done() >= *stall) {
                co_await wait_forever();
            }
        }
        SessionEvent progress = event::FileProgress{id, size, size};
        co_await core_.emit(std::move(progress));
        if (auto finished = co_await stream->finish(); !finished) {
            co_return std::unexpected(ErrorCode::ConnLost);
        }
        co_return std::expected<void, ErrorCode>{};
    }

    // A sender made to stall by a test: waits until its transfer is stopped.
    asio::awaitable<void> wait_forever() {
        asio::steady_timer timer(core_.strand(), Clock::time_point::max());
        asio::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }

    // --- Receiving ---

    // An accepted transfer whose data stream does not come within the frame limit gives up
    // rather than hold its place for the whole session.
    void watch_for_stream(std::uint32_t id) {
        auto task = std::make_unique<Task>();
        Task& started = *task;
        watchdogs_[id] = std::move(task);
        started.side.start(core_.strand(), await_stream(id, &started));
    }

    asio::awaitable<void> await_stream(std::uint32_t id, Task* self) {
        asio::steady_timer timer(core_.strand(), core_.config().file_frame_timeout);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto found = watchdogs_.find(id);
        if (ec || found == watchdogs_.end() || found->second.get() != self) {
            co_return;
        }
        watchdogs_.erase(found);  // this frame runs on without its SideTask record
        spdlog::warn("file data stream did not arrive id={}", id);
        FileActions actions = state_.receiver_failed(id, ErrorCode::ConnTimeout);
        co_await perform(std::move(actions), true);
    }

    asio::awaitable<void> accept_stream(std::uint64_t key, net::RecvStream stream) {
        files::TransferIdHeader header{};
        auto named = co_await read_before(stream, header, Clock::now() + transfer_id_wait);
        auto found = acceptors_.find(key);
        if (found == acceptors_.end()) {
            co_return;  // being stopped
        }
        auto task = std::move(found->second);
        acceptors_.erase(found);
        if (!named) {
            co_return;  // `stream` is stopped on return
        }
        const std::uint32_t id = files::decode_transfer_id(header);
        auto claimed = state_.claim_data_stream(id);
        if (!claimed) {
            spdlog::warn("dropped a file data stream id={}", id);
            co_return;
        }
        // This task goes on as the transfer's receiver.
        Task* self = task.get();
        tasks_[id] = std::move(task);
        if (auto watchdog = watchdogs_.find(id); watchdog != watchdogs_.end()) {
            auto waiting = std::move(watchdog->second);
            watchdogs_.erase(watchdog);
            co_await end_task(std::move(waiting));
        }
        auto received = co_await receive_data(id, *self, stream, claimed->size,
                                              std::move(claimed->part));
        if (received) {
            if (task_ended(id, self)) {
                FileActions actions = state_.receiver_finished(id, *received);
                co_await perform(std::move(actions), true);
            }
        } else {
            ErrorCode code = received.error();
            if (code == ErrorCode::ConnLost) {
                // A sender that cancels resets the stream and sends FileCancel, which may come
                // second: give it a moment to stop this task with FILE_CANCELLED.
                asio::steady_timer grace(core_.strand(), cancel_grace);
                co_await grace.async_wait(asio::use_awaitable);
                code = ErrorCode::FileTransferFailed;
            }
            spdlog::warn("receiving file failed id={} reason={}", id, to_text(code));
            stream.stop();
            if (task_ended(id, self)) {
                FileActions actions = state_.receiver_failed(id, code);
                co_await perform(std::move(actions), true);
            }
        }
    }

    asio::awaitable<std::expected<fs::path, ErrorCode>> receive_data(std::uint32_t id, Task& task,
                                                                     net::RecvStream& stream,
                                                                     std::uint64_t size,
                                                                     files::PartFile part) {
        auto to_disk = std::make_shared<ReceiveChannel>(core_.strand(), queue_depth);
        auto replies = std::make_shared<ReplyChannel>(core_.strand(), 4 * queue_depth);
        task.close = [to_disk, replies] {
            close_channel(*to_disk);
            close_channel(*replies);
        };
        task.worker = std::thread(write_file, to_disk, replies, size, std::move(part),
                                  !core_.config().skip_file_hashing);
        const auto limit = core_.config().file_frame_timeout;
        ReceiveItem item;
        for (;;) {
            const auto deadline = Clock::now() + limit;
            files::FramePrefix prefix{};
            if (auto got = co_await read_before(stream, prefix, deadline); !got) {
                co_return std::unexpected(got.error());
            }
            auto header = files::decode_frame_prefix(prefix);
            if (!header) {
                co_return std::unexpected(header.error());
            }
            if (const auto* data = std::get_if<files::DataFrameHeader>(&*header)) {
                if (item.data.empty()) {
                    item.data.reserve(frames_per_item * files::file_frame_max);
                }
                const std::size_t at = item.data.size();
                item.data.resize(at + data->length);
                const std::span<std::uint8_t> into = std::span(item.data).subspan(at);
                if (auto got = co_await read_before(stream, into, deadline); !got) {
                    co_return std::unexpected(got.error());
                }
                // The next frame joins this item when it has room and the frame is (at least
                // partly) here already; the worker never waits for bytes still on the way.
                if (item.data.size() + files::file_frame_max <= item_bytes &&
                    stream.buffered() > 0) {
                    continue;
                }
            } else {
                crypto::Sha256Digest digest{};
                if (auto got = co_await read_before(stream, digest, deadline); !got) {
                    co_return std::unexpected(got.error());
                }
                item.digest = digest;
            }
            const bool end = item.digest.has_value();
            asio::error_code ec;
            co_await to_disk->async_send(asio::error_code{}, std::move(item),
                                         asio::redirect_error(asio::use_awaitable, ec));
            item = ReceiveItem{};
            // After the end frame, or once the worker has given up, wait for its last word.
            const bool last = end || ec;
            for (;;) {
                std::optional<WriteReply> reply;
                if (last) {
                    asio::error_code closed;
                    WriteReply next = co_await replies->async_receive(
                        asio::redirect_error(asio::use_awaitable, closed));
                    if (closed) {
                        co_return std::unexpected(ErrorCode::FileIo);
                    }
                    reply = std::move(next);
                } else if (!replies->try_receive([&](asio::error_code, WriteReply next) {
                               reply = std::move(next);
                           })) {
                    break;
                }
                if (reply->error) {
                    co_return std::unexpected(*reply->error);
                }
                if (reply->stored) {
                    co_return std::move(*reply->stored);
                }
                SessionEvent progress = event::FileProgress{id, reply->progress, size};
                co_await core_.emit(std::move(progress));
            }
        }
    }

    static constexpr StreamKind kinds_[] = {StreamKind::File};
    SessionCore& core_;
    files::FileTransferState state_;
    bool permitted_ = false;
    bool stopping_ = false;
    std::map<std::uint32_t, std::unique_ptr<Task>> tasks_;      // senders and receivers
    std::map<std::uint32_t, std::unique_ptr<Task>> watchdogs_;  // accepted, no stream yet
    std::map<std::uint64_t, std::unique_ptr<Task>> acceptors_;  // streams not yet named
    std::uint64_t next_acceptor_ = 0;
    std::set<std::uint32_t> live_;
    PeerRateGuard offer_rate_{file_offer_rate_limit,
                              "dropping file offers from the peer: too many offers"};
};

}  // namespace

std::unique_ptr<Feature> make_file_transfer(SessionCore& core, identity::Role role,
                                            std::uint8_t permissions) {
    return std::make_unique<FileTransferFeature>(core, role, permissions);
}

}  // namespace varnik::session
