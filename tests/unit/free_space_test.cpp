// The free space received files leave on the download folder's volume: the floor's rule, and the
// acceptance of real offers into a small tmpfs that the test mounts in a mount namespace of its
// own.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "session/files/file_transfer_state.hpp"
#include "session/files/free_space.hpp"
#include "session/permissions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_folder.hpp"

namespace varnik::session::files {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;

TEST(FreeSpace, TheFloorIsOneGibibyteOrATwentiethOfTheVolume) {
    struct Case {
        const char* what;
        std::uint64_t capacity, available, incoming;
        bool received;
    };
    const Case cases[] = {
        {"a small volume keeps 1 GiB: just enough", 8 * gib, gib + 100, 100, true},
        {"a small volume keeps 1 GiB: one byte short", 8 * gib, gib + 100, 101, false},
        {"a large volume keeps a twentieth: just enough", 100 * gib, 9 * gib, 4 * gib, true},
        {"a large volume keeps a twentieth: one byte short", 100 * gib, 9 * gib, 4 * gib + 1,
         false},
        {"an empty file on a volume already under the floor", 100 * gib, 4 * gib, 0, false},
        {"a file larger than anything free, without wrapping", ~std::uint64_t{0}, 2 * gib,
         ~std::uint64_t{0}, false},
        {"a volume with nothing free", 8 * gib, 0, 1, false},
    };
    for (const auto& c : cases) {
        const auto refusal = free_space_refusal(c.capacity, c.available, c.incoming);
        EXPECT_EQ(!refusal.has_value(), c.received) << c.what << ": " << refusal.value_or("");
    }
    EXPECT_EQ(free_space_floor(0), gib);
    EXPECT_EQ(free_space_floor(20 * gib), gib);
    EXPECT_EQ(free_space_floor(100 * gib), 5 * gib);
    EXPECT_EQ(free_space_refusal(8 * gib, gib + 100, 101),
              "101 bytes would leave less than the 1073741824 bytes that must stay free "
              "(1073741924 are free)");
}

// "send FileAnswer 3 0", "emit FileFailed 3 FILE_IO", "emit FileStarted 1 a.bin 536870912 in".
std::vector<std::string> describe(const FileActions& actions) {
    std::vector<std::string> out;
    for (const auto& action : actions) {
        if (const auto* send = std::get_if<action::Send>(&action)) {
            const auto* answer = std::get_if<msg::FileAnswer>(&send->message);
            out.push_back(answer ? "send FileAnswer " + std::to_string(answer->id) + " " +
                                       std::to_string(answer->accept)
                                 : "send other");
        } else if (const auto* emitted = std::get_if<action::Emit>(&action)) {
            if (const auto* e = std::get_if<event::FileStarted>(&emitted->event)) {
                out.push_back("emit FileStarted " + std::to_string(e->id) + " " + e->name + " " +
                              std::to_string(e->size) + (e->outgoing ? " out" : " in"));
            } else if (const auto* e = std::get_if<event::FileFailed>(&emitted->event)) {
                out.push_back("emit FileFailed " + std::to_string(e->id) + " " +
                              std::string(to_text(e->reason)));
            } else {
                out.push_back("emit other");
            }
        } else {
            out.push_back("task");
        }
    }
    return out;
}

using Lines = std::vector<std::string>;

// A tmpfs of `size` on a fresh folder, mounted in a mount namespace that this test process makes
// for itself, so that nobody else sees it; unmounted at the end.
class SmallVolume {
  public:
    explicit SmallVolume(const std::string& size) {
        if (!folder_.ok()) {
            error_ = "no temporary folder";
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            error_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
            return;
        }
        // Mounts made here must not reach the namespace the test was started in.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        const std::string options = "size=" + size + ",mode=0700";
        if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                    options.c_str()) != 0) {
            error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallVolume() {
        if (mounted_) {
            ::umount2(folder_.path().c_str(), MNT_DETACH);
        }
    }
    SmallVolume(const SmallVolume&) = delete;
    SmallVolume& operator=(const SmallVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }
    const fs::path& path() const { return folder_.path(); }

  private:
    testing::TempFolder folder_;
    bool mounted_ = false;
    std::string error_;
};

// Accepting offers into a 2 GiB volume, where 1 GiB must stay free: an offer that fits is
// received; one that would cut into the floor, counting what the accepted transfers will still
// write, fails as a part file that cannot be made does (FILE_IO here, declined for the sender)
// with a warning that says why; once a transfer is gone its size counts no more.
TEST(FreeSpace, AcceptedOffersLeaveTheFloorFreeOnARealVolume) {
    SmallVolume volume("2g");
    if (!volume.mounted()) {
        GTEST_SKIP() << volume.error() << " (needs root)";
    }
    const fs::path downloads = volume.path() / "downloads";
    FileTransferState viewer(identity::Role::Viewer, permission::all, 4 * gib);
    test::LogCapture log;

    ASSERT_EQ(viewer.on_offer({1, "first.bin", 512 * mib}).size(), 1u);
    EXPECT_EQ(describe(respond_and_prepare(viewer, 1, true, downloads)),
              (Lines{"send FileAnswer 1 1", "emit FileStarted 1 first.bin 536870912 in"}));

    // 512 MiB accepted and 600 MiB more would leave 936 MiB of the 2 GiB free.
    ASSERT_EQ(viewer.on_offer({3, "second.bin", 600 * mib}).size(), 1u);
    EXPECT_EQ(describe(respond_and_prepare(viewer, 3, true, downloads)),
              (Lines{"send FileAnswer 3 0", "emit FileFailed 3 FILE_IO"}));
    EXPECT_FALSE(fs::exists(downloads / "second.bin.part"));
    EXPECT_EQ(log.count("accepted file not received: too little free space id=3"), 1u)
        << log.text();
    EXPECT_EQ(viewer.incoming_count(), 1u);

    // With the first transfer cancelled, the same size fits.
    ASSERT_EQ(viewer.cancel(1).size(), 2u);
    ASSERT_EQ(viewer.on_offer({5, "third.bin", 600 * mib}).size(), 1u);
    EXPECT_EQ(describe(respond_and_prepare(viewer, 5, true, downloads)),
              (Lines{"send FileAnswer 5 1", "emit FileStarted 5 third.bin 629145600 in"}));
}

}  // namespace
}  // namespace varnik::session::files
