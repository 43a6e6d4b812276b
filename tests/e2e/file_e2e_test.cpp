// File transfer end to end: a host and a viewer session on two hosts of a LAN built in network
// namespaces send each other files, with the download folders and source files in temporary
// folders. Needs root and ip; the screen test also Xvfb. Skipped otherwise.

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/crypto.hpp"
#include "common/log.hpp"
#include "e2e/nat_bed.hpp"
#include "e2e/running_session.hpp"
#include "support/x_server.hpp"

namespace varnik::session {
namespace {

using namespace e2e_sessions;
using e2e::NatBed;
using e2e_ns::NamespaceThread;
using varnik::testing::find_program;
using varnik::testing::Painter;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;
namespace fs = std::filesystem;

constexpr std::uint64_t mib = 1024 * 1024;
// The large file; the machine this runs on moves it in a few seconds.
constexpr std::uint64_t large_size = 200 * mib;

// One file update, as a test looks at it.
struct FileSeen {
    std::size_t kind = 0;
    std::uint32_t id = 0;
    std::string name;
    std::uint64_t size = 0;
    std::uint64_t done = 0;
    bool outgoing = false;
    std::string path;
    std::optional<ErrorCode> reason;
    std::size_t screen = 0;  // screen updates seen before this one
    std::size_t seq = 0;     // place among the recorded updates
};

// The file updates of one session and, counted in the same order, its screen and chat updates.
class FileLog {
  public:
    void on_event(const SessionEvent& e) {
        std::lock_guard lock(mutex_);
        FileSeen seen;
        seen.kind = e.index();
        if (const auto* offer = std::get_if<ev::FileOffer>(&e)) {
            seen.id = offer->id;
            seen.name = offer->name;
            seen.size = offer->size;
        } else if (const auto* started = std::get_if<ev::FileStarted>(&e)) {
            seen.id = started->id;
            seen.name = started->name;
            seen.size = started->size;
            seen.outgoing = started->outgoing;
            if (on_started_) {
                on_started_(*started);
            }
        } else if (const auto* progress = std::get_if<ev::FileProgress>(&e)) {
            seen.id = progress->id;
            seen.done = progress->done;
            seen.size = progress->total;
        } else if (const auto* finished = std::get_if<ev::FileFinished>(&e)) {
            seen.id = finished->id;
            seen.outgoing = finished->outgoing;
            seen.path = finished->path;
        } else if (const auto* failed = std::get_if<ev::FileFailed>(&e)) {
            seen.id = failed->id;
            seen.reason = failed->reason;
        } else if (std::holds_alternative<ev::ScreenFrame>(e) ||
                   std::holds_alternative<ev::ScreenImage>(e)) {
            ++screen_updates_;
            return;
        } else if (!std::holds_alternative<ev::Text>(e)) {
            return;
        }
        seen.screen = screen_updates_;
        seen.seq = seen_.size();
        seen_.push_back(std::move(seen));
        changed_.notify_all();
    }

    // Called on the session's thread for each FileStarted, before it is recorded.
    void on_started(std::function<void(const ev::FileStarted&)> hook) {
        std::lock_guard lock(mutex_);
        on_started_ = std::move(hook);
    }

    // The first update of `kind` for `id` (any id when 0), waiting for it.
    std::optional<FileSeen> wait_for(std::size_t kind, std::uint32_t id = 0) {
        std::unique_lock lock(mutex_);
        std::optional<FileSeen> found;
        changed_.wait_for(lock, patience, [&] {
            for (const auto& s : seen_) {
                if (s.kind == kind && (id == 0 || s.id == id)) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    // The end of transfer `id`: FileFinished or FileFailed.
    std::optional<FileSeen> wait_for_end(std::uint32_t id) {
        std::unique_lock lock(mutex_);
        std::optional<FileSeen> found;
        changed_.wait_for(lock, 2 * patience, [&] {
            for (const auto& s : seen_) {
                if ((s.kind == kind<ev::FileFinished> || s.kind == kind<ev::FileFailed>) &&
                    s.id == id) {
                    found = s;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    std::vector<FileSeen> all(std::size_t kind, std::uint32_t id = 0) {
        std::lock_guard lock(mutex_);
        std::vector<FileSeen> found;
        for (const auto& s : seen_) {
            if (s.kind == kind && (id == 0 || s.id == id)) {
                found.push_back(s);
            }
        }
        return found;
    }

    std::vector<std::uint64_t> progress(std::uint32_t id) {
        std::vector<std::uint64_t> done;
        for (const auto& s : all(kind<ev::FileProgress>, id)) {
            done.push_back(s.done);
        }
        return done;
    }

    std::size_t screen_updates() {
        std::lock_guard lock(mutex_);
        return screen_updates_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<FileSeen> seen_;
    std::size_t screen_updates_ = 0;
    std::function<void(const ev::FileStarted&)> on_started_;
};

// `size` bytes of a fixed pseudo-random sequence, written in pieces.
void write_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(mib);
    std::uint32_t x = seed | 1;
    for (std::uint64_t left = size; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        for (std::size_t i = 0; i < n; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            block[i] = static_cast<char>(x);
        }
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

crypto::Sha256Digest digest_of(const fs::path& path) {
    auto hash = crypto::Sha256::create();
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(mib);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto n = static_cast<std::size_t>(in.gcount());
        hash->update(ByteView(reinterpret_cast<const std::uint8_t*>(block.data()), n));
    }
    return hash->finish();
}

// The names in `folder`.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One side of a session pair as the tests drive it.
struct Side {
    std::unique_ptr<RunningSession> session;
    std::shared_ptr<FileLog> files = std::make_shared<FileLog>();
    fs::path downloads;

    // Offers `path`; the id of the transfer, from its FileStarted (0 when it failed).
    std::uint32_t send(const fs::path& path) {
        const auto before = files->all(kind<ev::FileStarted>).size() +
                            files->all(kind<ev::FileFailed>).size();
        session->command(command::SendFile{path.string()});
        for (const auto limit = Clock::now() + patience; Clock::now() < limit;) {
            auto started = files->all(kind<ev::FileStarted>);
            auto failed = files->all(kind<ev::FileFailed>);
            if (started.size() + failed.size() > before) {
                for (auto it = started.rbegin(); it != started.rend(); ++it) {
                    if (it->outgoing && it->name == path.filename().string()) {
                        return it->id;
                    }
                }
                return 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        return 0;
    }
};

class FileE2eTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to create network namespaces";
        }
        if (!e2e_ns::on_path("ip")) {
            GTEST_SKIP() << "ip is not installed (./x test installs it)";
        }
        log::init();
        bed_ = std::make_unique<NatBed>("fil");
        if (!bed_->try_start()) {
            GTEST_SKIP() << "network namespaces cannot be created here";
        }
        std::tie(host_ns_, viewer_ns_) = bed_->add_lan_pair("lan", 43);
        host_.downloads = dir_.path() / "host-downloads";
        viewer_.downloads = dir_.path() / "viewer-downloads";
        sources_ = dir_.path() / "sources";
        fs::create_directories(sources_);
    }

    void TearDown() override {
        host_.session.reset();
        viewer_.session.reset();
        threads_.clear();
        server_.reset();
        bed_.reset();
    }

    asio::any_io_executor in(const std::string& where) {
        auto& thread = threads_[where];
        if (!thread) {
            thread = std::make_unique<NamespaceThread>(bed_->name(where));
        }
        return thread->io().get_executor();
    }

    SessionConfig config(const std::string& name, const fs::path& downloads) {
        auto c = base_config(name, {});
        c.download_folder = downloads;
        return c;
    }

    // A host and a viewer, active with `permissions` granted. `tweak_host` and `tweak_viewer`
    // adjust the configurations first. False (with a test failure) when they did not get there.
    bool connect(std::uint8_t permissions,
                 const std::function<void(SessionConfig&)>& tweak_host = {},
                 const std::function<void(SessionConfig&)>& tweak_viewer = {}) {
        auto host_config = config("Host", host_.downloads);
        if (tweak_host) {
            tweak_host(host_config);
        }
        host_.session = std::make_unique<RunningSession>(
            RunningSession::Role::Host, in(host_ns_), std::move(host_config),
            [files = host_.files](const SessionEvent& e) { files->on_event(e); });
        auto ready = host_.session->log->wait_for(kind<ev::InviteReady>);
        if (!ready) {
            ADD_FAILURE() << "no invite";
            return false;
        }
        auto viewer_config = config("Viewer", viewer_.downloads);
        viewer_config.invite_code = ready->text;
        if (tweak_viewer) {
            tweak_viewer(viewer_config);
        }
        viewer_.session = std::make_unique<RunningSession>(
            RunningSession::Role::Viewer, in(viewer_ns_), std::move(viewer_config),
            [files = viewer_.files](const SessionEvent& e) { files->on_event(e); });
        if (!host_.session->log->wait_for(kind<ev::AwaitingApproval>)) {
            ADD_FAILURE() << "the viewer did not reach the host";
            return false;
        }
        host_.session->command(command::Approve{permissions});
        if (!host_.session->log->wait_for(kind<ev::Active>) ||
            !viewer_.session->log->wait_for(kind<ev::Active>)) {
            ADD_FAILURE() << "the sessions did not become active";
            return false;
        }
        return true;
    }

    // A file of `size` bytes in the sources folder.
    fs::path source(const std::string& name, std::uint64_t size) {
        const auto path = sources_ / name;
        write_file(path, size, static_cast<std::uint32_t>(size + name.size()));
        return path;
    }

    // `from` offers `path` and `to` accepts it once offered: the transfer id, 0 on failure.
    std::uint32_t offer_and_accept(Side& from, Side& to, const fs::path& path) {
        const auto id = from.send(path);
        if (id == 0) {
            ADD_FAILURE() << "the offer of " << path << " failed";
            return 0;
        }
        if (!to.files->wait_for(kind<ev::FileOffer>, id)) {
            ADD_FAILURE() << "offer " << id << " did not arrive";
            return 0;
        }
        to.session->command(command::FileRespond{id, true});
        return id;
    }

    // Waits until an incoming transfer has received at least `bytes` into its part file.
    bool wait_for_progress(Side& side, std::uint32_t id, std::uint64_t bytes) {
        for (const auto limit = Clock::now() + patience; Clock::now() < limit;) {
            auto done = side.files->progress(id);
            if (!done.empty() && done.back() >= bytes) {
                return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    TempDir dir_;
    fs::path sources_;
    std::unique_ptr<NatBed> bed_;
    std::map<std::string, std::unique_ptr<NamespaceThread>> threads_;
    std::string host_ns_;
    std::string viewer_ns_;
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
    Side host_;
    Side viewer_;
};

constexpr std::uint8_t all_permissions = 0x0F;

// Files of 0 bytes, 1 000 000 bytes and 200 MiB go both ways and arrive whole under their own
// names; progress comes every 262 144 bytes and at the end on both sides.
TEST_F(FileE2eTest, FilesArriveWholeBothWays) {
    ASSERT_TRUE(connect(all_permissions));
    struct Case {
        const char* name;
        std::uint64_t size;
    };
    const Case cases[] = {{"empty.bin", 0}, {"million.bin", 1'000'000}, {"large.bin", large_size}};
    for (const bool from_viewer : {true, false}) {
        Side& from = from_viewer ? viewer_ : host_;
        Side& to = from_viewer ? host_ : viewer_;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (from_viewer ? " to the host" : " to the viewer"));
            const auto path = source(c.name, c.size);
            const auto started = Clock::now();
            const auto id = offer_and_accept(from, to, path);
            ASSERT_NE(id, 0u);
            EXPECT_EQ(id % 2, from_viewer ? 0u : 1u);
            const auto received = to.files->wait_for_end(id);
            const auto sent = from.files->wait_for_end(id);
            ASSERT_TRUE(received && sent);
            ASSERT_EQ(received->kind, kind<ev::FileFinished>) << to_text(*received->reason);
            ASSERT_EQ(sent->kind, kind<ev::FileFinished>) << to_text(*sent->reason);
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            EXPECT_EQ(fs::path(received->path), to.downloads / c.name);
            EXPECT_EQ(fs::path(sent->path), path);
            EXPECT_EQ(fs::file_size(received->path), c.size);
            EXPECT_EQ(digest_of(received->path), digest_of(path));
            EXPECT_EQ(listing(to.downloads), std::vector<std::string>{c.name});
            if (c.size == 1'000'000) {
                const std::vector<std::uint64_t> steps = {262'144, 524'288, 786'432, 1'000'000};
                EXPECT_EQ(from.files->progress(id), steps);
                EXPECT_EQ(to.files->progress(id), steps);
            } else {
                EXPECT_EQ(from.files->progress(id).back(), c.size);
                EXPECT_EQ(to.files->progress(id).back(), c.size);
            }
            if (c.size == large_size) {
                std::cout << "[ figure   ] " << c.size / mib << " MiB "
                          << (from_viewer ? "viewer to host" : "host to viewer") << " in "
                          << seconds << " s (" << double(c.size) / mib / seconds
                          << " MiB/s, offer to confirmation, debug build)\n";
            }
            fs::remove(received->path);
        }
    }
    EXPECT_FALSE(host_.session->log->saw(kind<ev::Closed>));
    EXPECT_FALSE(viewer_.session->log->saw(kind<ev::Closed>));
}

// A declined offer and transfers cancelled by either side mid-way end on both sides and leave
// nothing in the download folder. The senders stall after 1 MiB so that "mid-way" is certain.
TEST_F(FileE2eTest, DeclinedAndCancelledTransfersLeaveNothing) {
    const auto stall = [](SessionConfig& c) { c.stall_sent_file_at = mib; };
    ASSERT_TRUE(connect(all_permissions, stall, stall));

    const auto declined = viewer_.send(source("declined.bin", 1000));
    ASSERT_NE(declined, 0u);
    ASSERT_TRUE(host_.files->wait_for(kind<ev::FileOffer>, declined));
    host_.session->command(command::FileRespond{declined, false});
    const auto refused = viewer_.files->wait_for_end(declined);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->reason, ErrorCode::FileRejected);
    EXPECT_EQ(host_.files->wait_for_end(declined)->reason, ErrorCode::FileRejected);

    struct Case {
        const char* name;
        bool from_viewer;
        bool sender_cancels;
    };
    const Case cases[] = {{"sender-cancels.bin", true, true},
                          {"receiver-cancels.bin", true, false},
                          {"host-sender-cancels.bin", false, true},
                          {"viewer-receiver-cancels.bin", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Side& from = c.from_viewer ? viewer_ : host_;
        Side& to = c.from_viewer ? host_ : viewer_;
        const auto id = offer_and_accept(from, to, source(c.name, 4 * mib));
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(wait_for_progress(to, id, 262'144));
        EXPECT_EQ(listing(to.downloads), std::vector<std::string>{std::string(c.name) + ".part"});
        (c.sender_cancels ? from : to).session->command(command::FileCancel{id});
        const auto sender_end = from.files->wait_for_end(id);
        const auto receiver_end = to.files->wait_for_end(id);
        ASSERT_TRUE(sender_end && receiver_end);
        EXPECT_EQ(sender_end->reason, ErrorCode::FileCancelled);
        EXPECT_EQ(receiver_end->reason, ErrorCode::FileCancelled);
        EXPECT_EQ(listing(to.downloads), std::vector<std::string>{});
    }
    EXPECT_FALSE(host_.session->log->saw(kind<ev::Closed>));
}

// One byte changed on the way fails the digest check; a sender that stops sending runs into the
// receiver's frame limit. Either way the receiver keeps nothing and the sender hears of it.
TEST_F(FileE2eTest, CorruptedAndStalledTransfersLeaveNothing) {
    ASSERT_TRUE(connect(
        all_permissions,
        [](SessionConfig& c) {
            c.stall_sent_file_at = 262'144;
            c.file_frame_timeout = 2s;
        },
        [](SessionConfig& c) {
            c.corrupt_sent_file_byte = 123'456;
            c.file_frame_timeout = 2s;
        }));

    const auto corrupted = offer_and_accept(viewer_, host_, source("corrupted.bin", 1'000'000));
    ASSERT_NE(corrupted, 0u);
    const auto checked = host_.files->wait_for_end(corrupted);
    const auto told = viewer_.files->wait_for_end(corrupted);
    ASSERT_TRUE(checked && told);
    EXPECT_EQ(checked->reason, ErrorCode::FileHashMismatch);
    EXPECT_EQ(told->reason, ErrorCode::FileCancelled);
    EXPECT_EQ(listing(host_.downloads), std::vector<std::string>{});

    const auto stalled = offer_and_accept(host_, viewer_, source("stalled.bin", 1'000'000));
    ASSERT_NE(stalled, 0u);
    const auto timed_out = viewer_.files->wait_for_end(stalled);
    const auto cancelled = host_.files->wait_for_end(stalled);
    ASSERT_TRUE(timed_out && cancelled);
    EXPECT_EQ(timed_out->reason, ErrorCode::ConnTimeout);
    EXPECT_EQ(cancelled->reason, ErrorCode::FileCancelled);
    EXPECT_EQ(listing(viewer_.downloads), std::vector<std::string>{});
    EXPECT_FALSE(host_.session->log->saw(kind<ev::Closed>));
}

// An accepted transfer whose data stream never comes gives up after the frame limit instead of
// holding its place, and its part file goes.
TEST_F(FileE2eTest, AcceptedTransferWithoutDataStreamGivesUp) {
    ASSERT_TRUE(connect(
        all_permissions, [](SessionConfig& c) { c.stall_sent_file_at = 0; },
        [](SessionConfig& c) { c.file_frame_timeout = 2s; }));
    const auto id = offer_and_accept(host_, viewer_, source("never.bin", 1000));
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(viewer_.files->wait_for(kind<ev::FileStarted>, id));
    EXPECT_EQ(listing(viewer_.downloads), std::vector<std::string>{"never.bin.part"});
    const auto timed_out = viewer_.files->wait_for_end(id);
    const auto cancelled = host_.files->wait_for_end(id);
    ASSERT_TRUE(timed_out && cancelled);
    EXPECT_EQ(timed_out->reason, ErrorCode::ConnTimeout);
    EXPECT_EQ(cancelled->reason, ErrorCode::FileCancelled);
    EXPECT_EQ(listing(viewer_.downloads), std::vector<std::string>{});
    EXPECT_FALSE(viewer_.session->log->saw(kind<ev::Closed>));
}

// A file that appears at the planned name while the transfer runs stays as it is; the received
// file takes the next free name.
TEST_F(FileE2eTest, FilePlantedAtTheFinalNameIsNotReplaced) {
    ASSERT_TRUE(connect(all_permissions));
    const auto planted = host_.downloads / "report.pdf";
    // Runs on the host session's thread as the transfer starts, before any data can arrive.
    host_.files->on_started([&](const ev::FileStarted& started) {
        if (!started.outgoing) {
            std::ofstream(planted) << "planted";
        }
    });
    const auto path = source("report.pdf", 3 * mib);
    const auto id = offer_and_accept(viewer_, host_, path);
    ASSERT_NE(id, 0u);
    const auto received = host_.files->wait_for_end(id);
    ASSERT_TRUE(received);
    ASSERT_EQ(received->kind, kind<ev::FileFinished>);
    EXPECT_EQ(fs::path(received->path), host_.downloads / "report (1).pdf");
    EXPECT_EQ(digest_of(received->path), digest_of(path));
    std::ifstream in(planted);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "planted");
}

// Eight offers wait for an answer; the ninth fails at once on the sender, and the receiver only
// ever sees eight.
TEST_F(FileE2eTest, NinthSimultaneousOfferIsRefused) {
    ASSERT_TRUE(connect(all_permissions));
    std::vector<std::uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(viewer_.send(source("offer" + std::to_string(i) + ".txt", 10)));
        ASSERT_NE(ids.back(), 0u);
    }
    for (const auto id : ids) {
        ASSERT_TRUE(host_.files->wait_for(kind<ev::FileOffer>, id));
    }
    EXPECT_EQ(viewer_.send(source("ninth.txt", 10)), 0u);
    const auto failed = viewer_.files->all(kind<ev::FileFailed>);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].reason, ErrorCode::FileTransferFailed);
    // Answering one makes room again.
    host_.session->command(command::FileRespond{ids[0], false});
    ASSERT_TRUE(viewer_.files->wait_for_end(ids[0]));
    const auto tenth = viewer_.send(source("tenth.txt", 10));
    ASSERT_NE(tenth, 0u);
    EXPECT_TRUE(host_.files->wait_for(kind<ev::FileOffer>, tenth));
    EXPECT_EQ(host_.files->all(kind<ev::FileOffer>).size(), 9u);
}

// Without the file permission neither side can offer a file, and nothing reaches the other.
TEST_F(FileE2eTest, ViewOnlySessionMovesNoFiles) {
    ASSERT_TRUE(connect(0x00));
    EXPECT_EQ(viewer_.send(source("from-viewer.txt", 10)), 0u);
    EXPECT_EQ(host_.send(source("from-host.txt", 10)), 0u);
    for (Side* side : {&viewer_, &host_}) {
        const auto failed = side->files->all(kind<ev::FileFailed>);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].reason, ErrorCode::FilePermissionDenied);
    }
    // Chat goes through after both, so the peer has handled whatever was sent before it.
    viewer_.session->command(command::SendText{"after the files"});
    host_.session->command(command::SendText{"after the files"});
    ASSERT_TRUE(host_.session->log->wait_for(kind<ev::Text>));
    ASSERT_TRUE(viewer_.session->log->wait_for(kind<ev::Text>));
    EXPECT_TRUE(host_.files->all(kind<ev::FileOffer>).empty());
    EXPECT_TRUE(viewer_.files->all(kind<ev::FileOffer>).empty());
    EXPECT_EQ(listing(host_.downloads), std::vector<std::string>{});
    EXPECT_EQ(listing(viewer_.downloads), std::vector<std::string>{});
}

// While a large file moves from host to viewer on the same connection, the viewer keeps getting
// screen updates of a changing screen, and chat passes both ways before the file is through.
TEST_F(FileE2eTest, ScreenAndChatKeepFlowingDuringALargeTransfer) {
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        GTEST_SKIP() << "Xvfb is not installed (./x test installs it)";
    }
    auto server = XServer::start(
        {xvfb->string(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
        dir_.path() / "xvfb.log");
    ASSERT_TRUE(server) << server.error();
    server_.emplace(std::move(*server));
    display_.emplace("DISPLAY", server_->display());
    ASSERT_TRUE(connect(all_permissions));
    host_.session->command(command::ScreenShareStart{});

    // Something changes on the host's screen all the time.
    std::atomic<bool> painting{true};
    std::thread painter_thread([&, display = server_->display()] {
        Painter painter(display);
        std::vector<std::uint8_t> band(640 * 40 * 4);
        for (std::uint8_t shade = 0; painting; shade += 37) {
            std::fill(band.begin(), band.end(), shade);
            painter.put_image(0, static_cast<std::int16_t>((shade % 12) * 40), 640, 40, band);
            painter.sync();
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto path = source("large.bin", large_size);
    const auto id = offer_and_accept(host_, viewer_, path);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(wait_for_progress(viewer_, id, 262'144));
    host_.session->command(command::SendText{"from the host"});
    viewer_.session->command(command::SendText{"from the viewer"});
    const auto to_viewer = viewer_.files->wait_for(kind<ev::Text>);
    const auto to_host = host_.files->wait_for(kind<ev::Text>);
    const auto end = viewer_.files->wait_for_end(id);
    const auto sent = host_.files->wait_for_end(id);
    painting = false;
    painter_thread.join();
    ASSERT_TRUE(to_viewer && to_host && end && sent);
    ASSERT_EQ(end->kind, kind<ev::FileFinished>);
    EXPECT_EQ(digest_of(end->path), digest_of(path));
    // In the order the viewer got them: the first progress, chat, the end of the file; and
    // screen updates in between.
    const auto first_progress = viewer_.files->all(kind<ev::FileProgress>, id).front();
    EXPECT_LT(to_viewer->seq, end->seq) << "the chat came only after the file";
    EXPECT_LT(to_host->seq, sent->seq) << "the chat came only after the file";
    EXPECT_GT(end->screen, first_progress.screen) << "no screen update during the transfer";
    std::cout << "[ figure   ] " << end->screen - first_progress.screen
              << " screen updates during the transfer of " << large_size / mib << " MiB\n";
}

}  // namespace
}  // namespace varnik::session
