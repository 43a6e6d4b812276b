// Input injection against real X servers started by the tests: Xvfb for one monitor, Xorg with
// the dummy driver for two. A window of the test's own records what arrives.

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/input.hpp"
#include "support/log_capture.hpp"
#include "support/x_server.hpp"
#include "support/xorg_two_monitors.hpp"

namespace varnik::desktop {
namespace {

using varnik::testing::find_program;
using varnik::testing::ScopedEnv;
using varnik::testing::TempDir;
using varnik::testing::XServer;

// XCB returns replies, events and errors as malloc'd blocks that the caller must release with
// free, so the default delete of unique_ptr would be wrong for them.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
// Owns whatever XCB handed over: replies, and also events and errors below. A null Reply means
// that nothing came, or for a checked request that it succeeded.
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;
// xcb_connect returns a connection object even when connecting failed, and that one has to be
// disconnected too, so the deleter needs no error check.
struct Disconnect {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

// One pointer or key event as a window received it.
struct Received {
    std::uint8_t type = 0;    // XCB_BUTTON_PRESS, XCB_KEY_RELEASE, ...
    std::uint8_t detail = 0;  // button or keycode
    std::uint16_t state = 0;  // modifiers and buttons held before the event
    // Lets the tests compare whole vectors of events, order included, in one EXPECT_EQ.
    friend bool operator==(const Received&, const Received&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The table is
// indexed by the X event code: key press is 2 and button release is 5, while 0 and 1 are not
// events.
void PrintTo(const Received& r, std::ostream* out) {
    static const char* const names[] = {"?",          "?",           "KeyPress",
                                        "KeyRelease", "ButtonPress", "ButtonRelease"};
    *out << (r.type < 6 ? names[r.type] : "?") << " " << int{r.detail} << " state " << r.state;
}

// X reports the state from before the event, so the press of a button on its own carries no
// modifier or button bits.
Received press(std::uint8_t button) {
    return {XCB_BUTTON_PRESS, button, 0};
}
// The button still counts as held just before its release, so callers normally pass its own mask:
// button 1 comes up with XCB_BUTTON_MASK_1 in the state.
Received release(std::uint8_t button, std::uint16_t state) {
    return {XCB_BUTTON_RELEASE, button, state};
}

// The test's own client: a window at +0+0 that takes the keyboard focus and records button and
// key events, and the pointer position on the root window.
class TestWindow {
  public:
    // A failed connection is not reported here; open() finds it, and must have succeeded before
    // the other methods give useful answers.
    explicit TestWindow(const std::string& display)
        : connection_(xcb_connect(display.c_str(), nullptr)) {}

    // Creates and maps the window and gives it the focus; false when the server said no.
    bool open(std::uint16_t width, std::uint16_t height) {
        xcb_connection_t* c = connection_.get();
        if (xcb_connection_has_error(c) != 0) {
            return false;
        }
        // The first screen is taken, whatever screen number the display string may carry.
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(c);
        // The button and key masks select what the tests record. The structure mask is there for
        // open() itself: without it no MapNotify would arrive and the loop below would time out.
        const std::uint32_t values[] = {
            XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_KEY_PRESS |
            XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                          values);
        xcb_map_window(c, window_);
        // Requests wait in XCB's output buffer. Without the flush the server might never see the
        // map request, and the wait below would run into its bound.
        xcb_flush(c);
        bool mapped = false;
        // The server refuses the focus to a window that is not viewable yet, so the MapNotify has
        // to come first. Other events that arrive meanwhile are dropped.
        while (!mapped) {
            Reply<xcb_generic_event_t> event(wait_for_event());
            if (!event) {
                return false;
            }
            // The top bit of response_type marks events made by another client with SendEvent; it
            // is masked off here and below to leave the plain event code.
            mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY;
        }
        // The checked request is a round trip: once it returns, the focus has been set or the
        // error is in hand. Key events injected after open() therefore reach this window.
        Reply<xcb_generic_error_t> error(
            xcb_request_check(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                             window_, XCB_CURRENT_TIME)));
        // keysym() answers from this copy of the mapping, so it is read before any test can ask.
        load_keyboard_mapping();
        return !error;
    }

    // The next `count` button and key events, in order; fewer when they do not come within a
    // bound of several seconds.
    std::vector<Received> next_events(std::size_t count) {
        std::vector<Received> out;
        // Each wait has its own bound of 10 seconds, so the whole call can take longer than that
        // when events trickle in. Events of other types, such as the MappingNotify that follows a
        // remap, are skipped without being counted.
        while (out.size() < count) {
            Reply<xcb_generic_event_t> event(wait_for_event());
            if (!event) {
                break;
            }
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
                // The generic event is only a header view of the block; the type checked above
                // decides which layout the cast may assume.
                const auto* e = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
                out.push_back({type, e->detail, e->state});
            } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
                out.push_back({type, e->detail, e->state});
            }
        }
        return out;
    }

    // True when no button or key event is waiting once the server has answered a round trip:
    // everything injected before has been delivered by then.
    bool quiet() {
        // The reply to a round trip comes after the events the server had already sent to this
        // connection, so afterwards they are all in XCB's queue and polling without a wait is
        // enough.
        sync();
        while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_.get())}) {
            const std::uint8_t type = event->response_type & 0x7f;
            // The four codes are consecutive, 2 to 5, so one range covers key and button events.
            // Events are consumed either way: after a false result the offending one is gone and
            // cannot be read with next_events.
            if (type >= XCB_KEY_PRESS && type <= XCB_BUTTON_RELEASE) {
                return false;
            }
        }
        return true;
    }

    // The position is relative to the root window, not to the test's window, so with two monitors
    // it is a position on the whole desktop. Empty when the server gave no reply.
    std::optional<std::pair<int, int>> pointer() {
        xcb_connection_t* c = connection_.get();
        Reply<xcb_query_pointer_reply_t> reply(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, root_), nullptr));
        if (!reply) {
            return std::nullopt;
        }
        return std::pair<int, int>{reply->root_x, reply->root_y};
    }

    // The unshifted keysym of a keycode in the mapping read at open or by load_keyboard_mapping.
    std::uint32_t keysym(std::uint8_t keycode) const {
        // The table is flat, with per_keycode_ entries for each keycode and the unshifted one
        // first. With a lowest keycode of 8 and 7 entries each, keycode 38 starts at (38 - 8) * 7
        // = 210. A keycode below the lowest wraps to a huge index and gives 0, as does a mapping
        // that was never read.
        const std::size_t at = static_cast<std::size_t>(keycode - min_keycode_) * per_keycode_;
        return at < keysyms_.size() ? keysyms_[at] : 0;
    }

    // Replaces the keysyms of one keycode (unshifted, shifted) for every client.
    void remap(std::uint8_t keycode, std::uint32_t lower, std::uint32_t upper) {
        xcb_connection_t* c = connection_.get();
        const xcb_keysym_t keysyms[] = {lower, upper};
        // One keycode with two keysyms. The round trip after it makes sure that the server has
        // taken the change before the caller injects the next key, and the reload keeps keysym()
        // in step with it.
        xcb_change_keyboard_mapping(c, 1, keycode, 2, keysyms);
        sync();
        load_keyboard_mapping();
    }

    void load_keyboard_mapping() {
        xcb_connection_t* c = connection_.get();
        const xcb_setup_t* setup = xcb_get_setup(c);
        // Asks for every keycode the server has, both ends included: a range of 8 to 255 is 248
        // keycodes, which still fits the 8-bit count.
        Reply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
            c,
            xcb_get_keyboard_mapping(
                c, setup->min_keycode,
                static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr));
        // Without a reply the previous table stays as it was.
        if (!reply) {
            return;
        }
        min_keycode_ = setup->min_keycode;
        per_keycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply.get());
        // The length is that of the whole table, keycodes times keysyms per keycode. The values
        // are copied because the reply is freed on return.
        keysyms_.assign(keysyms, keysyms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    }

  private:
    // Asks for the input focus merely because that request has a reply; the answer is thrown away.
    // Waiting for it means that the server has handled the requests sent earlier on this
    // connection.
    void sync() {
        xcb_connection_t* c = connection_.get();
        Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    // The next event of any kind, waiting at most a bound (the event ends the wait).
    xcb_generic_event_t* wait_for_event() {
        // The caller owns the returned event and has to free it, which the callers do by wrapping
        // it in a Reply. Null means that the bound passed or the connection broke.
        xcb_connection_t* c = connection_.get();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            // XCB's own queue comes first: an event may already have been read off the socket
            // along with a reply, and poll() on the descriptor would then not wake for it.
            if (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                return event;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
            // The time left is checked before poll() because a negative timeout would wait without
            // end. Waking up does not promise a whole event, so the loop polls XCB again with
            // whatever time remains.
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
                xcb_connection_has_error(c) != 0) {
                return nullptr;
            }
        }
    }

    std::unique_ptr<xcb_connection_t, Disconnect> connection_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    std::uint8_t min_keycode_ = 0;
    std::uint8_t per_keycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
};

// --- one monitor: Xvfb -------------------------------------------------------------------------

class XvfbInput : public ::testing::Test {
  protected:
    // Side of the square window at the top left corner. The starting position of 0.0625 is about
    // (50, 37) on the 800x600 screen, well inside it.
    static constexpr std::uint16_t window_size = 200;

    void SetUp() override {
        auto xvfb = find_program("Xvfb");
        if (!xvfb) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        auto started = XServer::start(
            {xvfb->string(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset"},
            dir_.path() / "xvfb.log");
        ASSERT_TRUE(started) << started.error();
        server_.emplace(std::move(*started));
        display_.emplace("DISPLAY", server_->display());
        // The target belongs to the process and not to the fixture, so it is cleared before a test
        // as well as after it.
        clear_input_target();
        window_.emplace(server_->display());
        ASSERT_TRUE(window_->open(window_size, window_size));
        // Buttons act where the pointer is: inside the window.
        ASSERT_TRUE(inject_input(MouseMove{0.0625F, 0.0625F}));
    }

    // GoogleTest calls this after a skipped or failed SetUp too, so it must not rely on the server
    // or the window being there.
    void TearDown() override { clear_input_target(); }

    // A key's press and release, by virtual key.
    static bool tap(std::uint32_t code) {
        // A refused press stops here: no release is sent for a key that never went down.
        return inject_input(KeyDown{code}) && inject_input(KeyUp{code});
    }

    // Members are destroyed in reverse order: the window disconnects while its server still
    // exists, and the directory that holds the server's log goes last.
    TempDir dir_;
    std::optional<XServer> server_;
    std::optional<ScopedEnv> display_;
    std::optional<TestWindow> window_;
};

TEST_F(XvfbInput, MovesThePointerOverTheWholeScreenWithoutATarget) {
    struct Case {
        MouseMove move;
        std::pair<int, int> expected;
    };
    // A position is a fraction of the screen size, kept within the last pixel: 0.75 of 600 is 450,
    // 1 gives 799 and 599 rather than 800 and 600, and -0.3 and 1.7 end at the edges.
    const std::vector<Case> cases{
        {{0.5F, 0.5F}, {400, 300}},   {{0, 0}, {0, 0}},          {{1, 1}, {799, 599}},
        {{0.25F, 0.75F}, {200, 450}}, {{-0.3F, 1.7F}, {0, 599}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(inject_input(c.move));
        // The injection has been carried out when inject_input returns.
        EXPECT_EQ(window_->pointer(), c.expected) << c.move.x << ", " << c.move.y;
    }
}

TEST_F(XvfbInput, TargetsTheMonitorByIndexOrThePrimaryOne) {
    // Xvfb has a single monitor that fills the screen, so index 0 and the primary monitor must
    // both give this rectangle.
    const InputTarget screen{.x = 0, .y = 0, .width = 800, .height = 600};
    set_input_target(0);
    EXPECT_EQ(input_target(), screen);
    clear_input_target();
    EXPECT_EQ(input_target(), std::nullopt);
    set_input_target(std::nullopt);
    EXPECT_EQ(input_target(), screen);
    // No monitor has index 1: positions span the whole desktop again.
    set_input_target(1);
    EXPECT_EQ(input_target(), std::nullopt);
    ASSERT_TRUE(inject_input(MouseMove{0.5F, 0.5F}));
    EXPECT_EQ(window_->pointer(), (std::pair{400, 300}));
}

TEST_F(XvfbInput, PressesLeftRightAndMiddleAsButtons1To3) {
    for (std::uint8_t button : {0, 1, 2, 7}) {
        // Holds for button 7 as well: an unknown button is accepted and ignored, unlike an unknown
        // key, which is refused.
        ASSERT_TRUE(inject_input(MouseButton{button, true}));
        ASSERT_TRUE(inject_input(MouseButton{button, false}));
    }
    // X buttons 1, 3, 2; the unknown button 7 does nothing.
    EXPECT_EQ(window_->next_events(6),
              (std::vector<Received>{press(1), release(1, XCB_BUTTON_MASK_1), press(3),
                                     release(3, XCB_BUTTON_MASK_3), press(2),
                                     release(2, XCB_BUTTON_MASK_2)}));
    // The six events above are the three known buttons; anything from button 7 would still be
    // waiting here.
    EXPECT_TRUE(window_->quiet());

    // A button held while another is pressed shows in the state of the second.
    ASSERT_TRUE(inject_input(MouseButton{0, true}));
    ASSERT_TRUE(inject_input(MouseButton{1, true}));
    ASSERT_TRUE(inject_input(MouseButton{1, false}));
    ASSERT_TRUE(inject_input(MouseButton{0, false}));
    const auto events = window_->next_events(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[1], (Received{XCB_BUTTON_PRESS, 3, XCB_BUTTON_MASK_1}));
    // Button 3 is up again by now, so only button 1 is left in the state.
    EXPECT_EQ(events[3], release(1, XCB_BUTTON_MASK_1));
}

TEST_F(XvfbInput, ScrollsWithButtons4To7AndAddsUpPartsOfANotch) {
    // Each notch is a press and a release of its button.
    auto clicks = [](std::uint8_t button, int times) {
        // Releases get state 0 for now; with_own_state fills in the ones that differ.
        std::vector<Received> out;
        for (int i = 0; i < times; ++i) {
            out.push_back(press(button));
            out.push_back(release(button, 0));
        }
        return out;
    };
    // Buttons 4 and 5 show in the state of their own release.
    auto with_own_state = [](std::vector<Received> events) {
        for (auto& e : events) {
            // The X state field has bits for buttons 1 to 5 only, so the releases of 6 and 7 keep
            // their 0.
            if (e.type == XCB_BUTTON_RELEASE && e.detail >= 4 && e.detail <= 5) {
                // The button masks are consecutive bits: for button 4, the mask of button 1
                // (0x100) shifted by 3 gives 0x800, the mask of button 4.
                e.state = static_cast<std::uint16_t>(XCB_BUTTON_MASK_1 << (e.detail - 1));
            }
        }
        return events;
    };
    struct Case {
        std::string name;
        std::vector<MouseScroll> scrolls;
        std::vector<Received> expected;
    };
    // The cases run in order against one injector that keeps fractions, so each has to end on
    // whole notches. The smaller axis is dropped and not saved: had the vertical 1 of {3, 1} been
    // kept, the {1, 1} after it would click button 4 twice.
    const std::vector<Case> cases{
        {"one notch away from the user is button 4", {{0, 1}}, clicks(4, 1)},
        {"two notches toward the user are button 5 twice", {{0, -2}}, clicks(5, 2)},
        {"to the right is button 7", {{1, 0}}, clicks(7, 1)},
        {"to the left is button 6", {{-1, 0}}, clicks(6, 1)},
        {"the larger axis wins", {{3, 1}}, clicks(7, 3)},
        {"ties go to vertical", {{1, 1}}, clicks(4, 1)},
        {"four quarter notches are one notch",
         {{0, 0.25F}, {0, 0.25F}, {0, 0.25F}, {0, 0.25F}},
         clicks(4, 1)},
        {"rests of each axis are kept apart",
         {{0.5F, 0}, {0, -0.5F}, {0.5F, 0}, {0, -0.5F}},
         [&] {
             // The horizontal halves add up to a notch at the third scroll and the vertical ones
             // at the fourth, so button 7 comes before button 5. With one shared rest the halves
             // would mix or cancel.
             auto both = clicks(7, 1);
             auto down = clicks(5, 1);
             both.insert(both.end(), down.begin(), down.end());
             return both;
         }()},
    };
    for (const auto& c : cases) {
        for (const auto& scroll : c.scrolls) {
            ASSERT_TRUE(inject_input(scroll)) << c.name;
        }
        EXPECT_EQ(window_->next_events(c.expected.size()), with_own_state(c.expected)) << c.name;
        EXPECT_TRUE(window_->quiet()) << c.name;
    }

    // Three quarters deliver nothing yet; the fourth completes the notch.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(inject_input(MouseScroll{0, 0.25F}));
    }
    // Checked before the fourth quarter so that a notch rounded up too early would show.
    EXPECT_TRUE(window_->quiet());
    ASSERT_TRUE(inject_input(MouseScroll{0, 0.25F}));
    EXPECT_EQ(window_->next_events(2), with_own_state(clicks(4, 1)));
}

TEST_F(XvfbInput, TypesKeysByVirtualKey) {
    struct Case {
        std::uint32_t code;
        std::uint32_t keysym;
    };
    // 0x1'0041 has a bit set above the key's own number and must still press the same key as 0x41.
    const std::vector<Case> cases{
        {0x41, XK_a},
        {0x5A, XK_z},
        {0x1'0041, XK_a},
        {0x35, XK_5},
        {0x74, XK_F5},
        {0x0D, XK_Return},
        {0x1B, XK_Escape},
        {0x20, XK_space},
        {0x25, XK_Left},
        {0x2E, XK_Delete},
        {0xBA, XK_semicolon},
        {0xDE, XK_apostrophe},
        {0xA1, XK_Shift_R},
        {0x6B, XK_KP_Add},
        {0x7B, XK_F12},
        {0x5D, XK_Menu},
        {0xAD, XF86XK_AudioMute},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(tap(c.code)) << std::hex << c.code;
        const auto events = window_->next_events(2);
        ASSERT_EQ(events.size(), 2u) << std::hex << c.code;
        EXPECT_EQ(events[0].type, XCB_KEY_PRESS);
        // The keycode is turned back into a keysym with the server's mapping, so the cases need
        // not know where the server places each key.
        EXPECT_EQ(window_->keysym(events[0].detail), c.keysym) << std::hex << c.code;
        EXPECT_EQ(events[1].type, XCB_KEY_RELEASE);
        EXPECT_EQ(events[1].detail, events[0].detail);
    }
}

TEST_F(XvfbInput, ShiftTabArrivesAsTabWithShiftHeld) {
    // The general Shift code 0x10 is expected to press the left Shift key.
    ASSERT_TRUE(inject_input(KeyDown{0x10}));
    ASSERT_TRUE(tap(0x09));
    ASSERT_TRUE(inject_input(KeyUp{0x10}));
    const auto events = window_->next_events(4);
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(window_->keysym(events[0].detail), static_cast<std::uint32_t>(XK_Shift_L));
    EXPECT_EQ(window_->keysym(events[1].detail), static_cast<std::uint32_t>(XK_Tab));
    EXPECT_EQ(events[1].type, XCB_KEY_PRESS);
    EXPECT_EQ(events[1].state, XCB_MOD_MASK_SHIFT);
    EXPECT_EQ(events[2], (Received{XCB_KEY_RELEASE, events[1].detail, XCB_MOD_MASK_SHIFT}));
    // Shift's own release still shows Shift, as the state is the one before the event; its press
    // is the one event without it.
    EXPECT_EQ(events[3], (Received{XCB_KEY_RELEASE, events[0].detail, XCB_MOD_MASK_SHIFT}));
}

TEST_F(XvfbInput, RefusesAVirtualKeyWithoutAKey) {
    // 0x07 and 0xFF are not assigned to any key.
    EXPECT_FALSE(inject_input(KeyDown{0x07}));
    // A release is refused as well, even though no press came before it.
    EXPECT_FALSE(inject_input(KeyUp{0xFF}));
    EXPECT_TRUE(window_->quiet());
}

TEST_F(XvfbInput, FollowsTheKeyboardMappingAndFallsBackToUsKeyPlaces) {
    constexpr std::uint8_t a_place = 38;  // where A is on a US keyboard
    constexpr std::uint8_t s_place = 39;
    // The virtual keys of letters equal their ASCII capitals, so 'A' is the 0x41 of the other
    // tests.
    ASSERT_TRUE(tap('A'));
    auto events = window_->next_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].detail, a_place);

    // The layout moves "a" to another key: the key that now carries it is pressed.
    window_->remap(a_place, XK_Cyrillic_ef, XK_Cyrillic_EF);
    window_->remap(s_place, XK_a, XK_A);
    ASSERT_TRUE(inject_input(KeyDown{'A'}));
    // A release goes where its press went, even when the mapping changed in between.
    window_->remap(s_place, XK_Cyrillic_yeru, XK_Cyrillic_YERU);
    ASSERT_TRUE(inject_input(KeyUp{'A'}));
    // Looking the key up again at the release would find no "a" any more and fall back to keycode
    // 38, leaving 39 held down.
    EXPECT_EQ(window_->next_events(2),
              (std::vector<Received>{{XCB_KEY_PRESS, s_place, 0}, {XCB_KEY_RELEASE, s_place, 0}}));

    // A layout without "a" at all: the key at A's place, as the viewer's keyboard has it.
    ASSERT_TRUE(tap('A'));
    EXPECT_EQ(window_->next_events(2),
              (std::vector<Received>{{XCB_KEY_PRESS, a_place, 0}, {XCB_KEY_RELEASE, a_place, 0}}));
}

// Every code of the viewer's key table, replayed with a US, a German and a Persian layout: a
// key named by its place is pressed at that place, and the layout gives it its meaning; other
// keys are found by their keysym. The keysym expected is the key's unshifted one in that layout
// (0: not checked).
TEST_F(XvfbInput, ReplaysEveryKeyOfTheTableWithTheHostsLayout) {
    const auto setxkbmap = find_program("setxkbmap");
    if (!setxkbmap) {
        GTEST_SKIP() << "setxkbmap is not installed";
    }
    // Flags above the virtual key: with the first, the key is meant by its position; the second
    // tells keys that share a code apart, so 0x0D is Return at keycode 36 without it and the
    // keypad's Enter at 104 with it.
    constexpr std::uint32_t place = 0x0100'0000;
    constexpr std::uint32_t extended = 0x0200'0000;
    struct Case {
        std::uint32_t code;
        std::uint8_t keycode;
        std::uint32_t us, de, ir;
    };
    // The keycode stays the same for all three layouts while the keysym may change: 'Y' by place
    // is keycode 29, which gives y in the US layout and z in the German one.
    const std::vector<Case> cases{
        {'A' | place, 38, XK_a, XK_a, XK_Arabic_sheen},
        {'Y' | place, 29, XK_y, XK_z, 0},
        {'Z' | place, 52, XK_z, XK_y, 0},
        {'1' | place, 10, XK_1, XK_1, 0},
        {0xBA | place, 47, XK_semicolon, XK_odiaeresis, 0},
        {0xDE | place, 48, XK_apostrophe, XK_adiaeresis, 0},
        {0xDB | place, 34, XK_bracketleft, XK_udiaeresis, 0},
        {0xDD | place, 35, XK_bracketright, XK_plus, 0},
        {0xBD | place, 20, XK_minus, XK_ssharp, 0},
        {0xBB | place, 21, XK_equal, XK_dead_acute, 0},
        {0xC0 | place, 49, XK_grave, XK_dead_circumflex, 0},
        {0xDF, 49, XK_grave, XK_dead_circumflex, 0},
        {0xDC | place, 51, XK_backslash, XK_numbersign, 0},
        {0xBC | place, 59, XK_comma, XK_comma, 0},
        {0xBE | place, 60, XK_period, XK_period, 0},
        {0xBF | place, 61, XK_slash, XK_minus, 0},
        {0xE2 | place, 94, 0, XK_less, 0},
        {0x0D | extended, 104, XK_KP_Enter, XK_KP_Enter, XK_KP_Enter},
        {0x0D, 36, XK_Return, XK_Return, XK_Return},
        {0x60, 90, 0, 0, 0},
        {0x69, 81, 0, 0, 0},
        {0x6A, 63, XK_KP_Multiply, XK_KP_Multiply, 0},
        {0x6B, 86, XK_KP_Add, XK_KP_Add, 0},
        {0x6D, 82, XK_KP_Subtract, XK_KP_Subtract, 0},
        {0x6E, 91, 0, 0, 0},
        {0x6F, 106, XK_KP_Divide, XK_KP_Divide, 0},
        {0x90, 77, XK_Num_Lock, XK_Num_Lock, XK_Num_Lock},
        {0x2D, 118, XK_Insert, XK_Insert, XK_Insert},
        {0x14, 66, XK_Caps_Lock, XK_Caps_Lock, XK_Caps_Lock},
        {0x91, 78, XK_Scroll_Lock, XK_Scroll_Lock, XK_Scroll_Lock},
        {0x13, 127, XK_Pause, XK_Pause, XK_Pause},
        {0x2C, 107, XK_Print, XK_Print, XK_Print},
        {0x5D, 135, XK_Menu, XK_Menu, XK_Menu},
        {0x5B, 133, XK_Super_L, XK_Super_L, XK_Super_L},
        {0x5C, 134, XK_Super_R, XK_Super_R, XK_Super_R},
        {0x7C, 191, 0, 0, 0},
        {0x87, 202, 0, 0, 0},
    };
    for (const char* layout : {"us", "de", "ir"}) {
        SCOPED_TRACE(layout);
        const std::string command = setxkbmap->string() + " -display " + server_->display() +
                                    " " + layout;
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The window keeps its own copy of the mapping; without a reload keysym() would still
        // answer for the layout before.
        window_->load_keyboard_mapping();
        for (const auto& c : cases) {
            ASSERT_TRUE(tap(c.code)) << std::hex << c.code;
            const auto events = window_->next_events(2);
            ASSERT_EQ(events.size(), 2u) << std::hex << c.code;
            EXPECT_EQ(events[0].type, XCB_KEY_PRESS);
            // Converted to int so that a failure prints numbers and not characters.
            EXPECT_EQ(int(events[0].detail), int(c.keycode)) << std::hex << c.code;
            const std::uint32_t keysym = std::string_view(layout) == "us"   ? c.us
                                         : std::string_view(layout) == "de" ? c.de
                                                                            : c.ir;
            if (keysym != 0) {
                EXPECT_EQ(window_->keysym(events[0].detail), keysym) << std::hex << c.code;
            }
            // The state is taken from the event itself, which leaves it unchecked: the table taps
            // Num Lock and Caps Lock, and a lock that stays on shows in the events after it.
            EXPECT_EQ(events[1], (Received{XCB_KEY_RELEASE, events[0].detail, events[1].state}));
        }
    }
}

TEST_F(XvfbInput, AVirtualKeyWithoutAKeyIsLoggedOnceAndIgnored) {
    varnik::test::LogCapture log;
    EXPECT_FALSE(inject_input(KeyDown{0x07}));
    EXPECT_FALSE(inject_input(KeyUp{0x07}));
    EXPECT_FALSE(inject_input(KeyDown{0x07}));
    EXPECT_FALSE(inject_input(KeyDown{0xFF}));
    // Three refusals of 0x07, a release among them, make one line, and 0xFF still gets its own:
    // the limit is per key and not for the log as a whole.
    EXPECT_EQ(log.count("virtual key 0x7 has no key"), 1u) << log.text();
    EXPECT_EQ(log.count("virtual key 0xff has no key"), 1u) << log.text();
    // The keys that can be pressed still are.
    ASSERT_TRUE(tap('B'));
    EXPECT_EQ(window_->next_events(2).size(), 2u);
}

TEST_F(XvfbInput, ComesBackAfterTheDisplayWentAway) {
    ASSERT_TRUE(inject_input(MouseMove{0.5F, 0.5F}));
    // The window's connection is closed before its server stops; the rest of the test uses a
    // window of its own on the new server.
    window_.reset();
    server_->stop(SIGTERM);
    {
        // The connection broke under the injector: refused, said once.
        varnik::test::LogCapture log;
        EXPECT_FALSE(inject_input(MouseMove{0.5F, 0.5F}));
        EXPECT_FALSE(inject_input(KeyDown{0x41}));
        EXPECT_EQ(log.count("input injection unavailable: "), 1u) << log.text();
    }
    // A new server (on a number of its own, so that no other test's server is ever reached
    // through the old one).
    auto xvfb = find_program("Xvfb");
    ASSERT_TRUE(xvfb);
    // The size differs from the first server's on purpose of the check below: the middle is (320,
    // 240) here, and (400, 300) would mean that the old screen size was still in use.
    auto restarted = XServer::start(
        {xvfb->string(), "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
        dir_.path() / "xvfb2.log");
    ASSERT_TRUE(restarted) << restarted.error();
    // Declared after the server and before the window, so at the end the window disconnects first
    // and the server goes last.
    ScopedEnv display("DISPLAY", restarted->display());
    TestWindow window(restarted->display());
    ASSERT_TRUE(window.open(window_size, window_size));
    ASSERT_TRUE(inject_input(MouseMove{0.5F, 0.5F}));
    EXPECT_EQ(window.pointer(), (std::pair{320, 240}));
    ASSERT_TRUE(inject_input(MouseMove{0.1F, 0.1F}));  // into the window
    ASSERT_TRUE(inject_input(MouseButton{0, true}));
    ASSERT_TRUE(inject_input(MouseButton{0, false}));
    EXPECT_EQ(window.next_events(2),
              (std::vector<Received>{press(1), release(1, XCB_BUTTON_MASK_1)}));
}

TEST(InputWithoutDisplay, RefusesEveryEventAndSaysSoOnce) {
    const char* saved = std::getenv("DISPLAY");
    // Copied into a string because the pointer from getenv need not stay valid once the
    // environment is changed.
    const std::optional<std::string> previous =
        saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
    ::unsetenv("DISPLAY");
    {
        varnik::test::LogCapture log;
        EXPECT_FALSE(inject_input(MouseMove{0.5F, 0.5F}));
        EXPECT_FALSE(inject_input(MouseButton{0, true}));
        EXPECT_FALSE(inject_input(MouseScroll{0, 1}));
        EXPECT_FALSE(inject_input(KeyDown{0x41}));
        EXPECT_FALSE(inject_input(KeyUp{0x41}));
        // Five refusals of five kinds share one line, so the message belongs to the lost display
        // and not to the kind of event.
        EXPECT_EQ(log.count("input injection unavailable: "), 1u) << log.text();
        // With no display there are no monitors to look the index up in, so no target is set.
        set_input_target(0);
        EXPECT_EQ(input_target(), std::nullopt);
    }
    // A display that nobody serves.
    {
        // Here DISPLAY has a value but connecting fails, a different path from the missing
        // variable above with the same result.
        ScopedEnv nowhere("DISPLAY", ":4077");
        EXPECT_FALSE(inject_input(MouseMove{0.5F, 0.5F}));
    }
    if (previous) {
        ::setenv("DISPLAY", previous->c_str(), 1);
    }
}

// --- two monitors: Xorg with the dummy driver --------------------------------------------------

class InputTwoMonitors : public varnik::testing::XorgTwoMonitors {
  protected:
    // Clears the process-wide target so that a monitor chosen here does not carry over into later
    // tests.
    void TearDown() override { clear_input_target(); }
};

TEST_F(InputTwoMonitors, PositionsReferToTheTargetMonitor) {
    TestWindow window(server_->display());
    ASSERT_TRUE(window.open(100, 100));
    struct Case {
        std::string name;
        std::optional<std::uint32_t> monitor;
        std::optional<InputTarget> target;
        std::vector<std::pair<MouseMove, std::pair<int, int>>> moves;
    };
    // The monitors stand side by side, which makes the desktop 3840 by 1080; the second begins at
    // the column after the first one's last, 1919.
    const InputTarget first{.x = 0, .y = 0, .width = 1920, .height = 1080};
    const InputTarget second{.x = 1920, .y = 0, .width = 1920, .height = 1080};
    // A position is scaled to the target and then moved by its origin: the middle of the second
    // monitor is 1920 + 0.5 * 1920 = 2880. Without a target the scale is the whole desktop, so
    // 0.25 is 960.
    const std::vector<Case> cases{
        {"the second monitor",
         1,
         second,
         {{{0.5F, 0.5F}, {2880, 540}}, {{0, 0}, {1920, 0}}, {{1, 1}, {3839, 1079}}}},
        {"the first monitor by index",
         0,
         first,
         {{{0.5F, 0.5F}, {960, 540}}, {{1, 1}, {1919, 1079}}}},
        {"the primary monitor", std::nullopt, first, {{{0.5F, 0.5F}, {960, 540}}}},
        {"an index that no monitor has spans the whole desktop",
         7,
         std::nullopt,
         {{{0.5F, 0.5F}, {1920, 540}}, {{1, 1}, {3839, 1079}}, {{0.25F, 0}, {960, 0}}}},
    };
    for (const auto& c : cases) {
        // Nothing is cleared between the cases: each call replaces the target before, and the last
        // case shows that an unknown index also removes it.
        set_input_target(c.monitor);
        EXPECT_EQ(input_target(), c.target) << c.name;
        for (const auto& [move, expected] : c.moves) {
            ASSERT_TRUE(inject_input(move)) << c.name;
            EXPECT_EQ(window.pointer(), expected) << c.name << ": " << move.x << ", " << move.y;
        }
    }
}

}  // namespace
}  // namespace varnik::desktop
