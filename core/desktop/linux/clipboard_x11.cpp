#include "desktop/linux/clipboard_x11.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "common/linux/xcb_handles.hpp"

#include "desktop/clipboard_text.hpp"

namespace varnik::desktop {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the owner of the selection may take to answer, and to hand over each INCR chunk.
constexpr auto answer_wait = 1s;
// An INCR transfer to another program is dropped when its reader stops taking chunks this long.
constexpr auto transfer_idle_limit = 10s;
// How long a caller waits for the clipboard thread; only a hung X server makes it wait so long.
constexpr auto caller_wait = 30s;
// How long a display that could not be opened is left alone before the next attempt.
constexpr auto retry_pause = 2s;
// A text received from another program larger than this is not collected further.
constexpr std::size_t incoming_limit = 256u << 20;
// Bytes of a ChangeProperty request other than its data.
constexpr std::size_t change_property_header = 24;

using x11::Connection;
using x11::Reply;
using Event = Reply<xcb_generic_event_t>;

// An eventfd that wakes the clipboard thread.
class WakeUp {
  public:
    WakeUp() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
    ~WakeUp() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void signal() const {
        const std::uint64_t one = 1;
        while (::write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
    void drain() const {
        std::uint64_t count = 0;
        while (::read(fd_, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

  private:
    int fd_;
};

enum class RequestKind { Read, Write, Sequence };

struct Answer {
    ClipboardContent content;
    bool written = false;
    std::uint32_t sequence = 0;
};

struct Request {
    RequestKind kind;
    std::string text;
    std::promise<Answer> answer;
};

// The answer of the selection owner to one conversion.
enum class Conversion { Data, Refused, Failed };

}  // namespace

class X11Clipboard::Service {
  public:
    Service() {
        // The logger is created before the thread, so that it is destroyed after it at exit.
        spdlog::default_logger_raw();
        if (!wake_.ok()) {
            spdlog::warn("clipboard unavailable reason=\"no eventfd\"");
            return;
        }
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            spdlog::warn("clipboard unavailable reason=\"{}\"", e.what());
        }
    }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    ~Service() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (thread_.joinable()) {
            wake_.signal();
            thread_.join();
        }
    }

    Answer ask(RequestKind kind, std::string_view text) {
        Answer fallback{{ClipboardRead::Failed, {}}, false, published_sequence_.load()};
        if (!thread_.joinable()) {
            return fallback;
        }
        auto request = std::make_shared<Request>();
        request->kind = kind;
        request->text = std::string(text);
        std::future<Answer> answer = request->answer.get_future();
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return fallback;
            }
            queue_.push_back(std::move(request));
        }
        wake_.signal();
        if (answer.wait_for(caller_wait) != std::future_status::ready) {
            return fallback;
        }
        return answer.get();
    }

  private:
    struct Atoms {
        xcb_atom_t clipboard = XCB_ATOM_NONE;
        xcb_atom_t targets = XCB_ATOM_NONE;
        xcb_atom_t timestamp = XCB_ATOM_NONE;
        xcb_atom_t utf8_string = XCB_ATOM_NONE;
        xcb_atom_t text = XCB_ATOM_NONE;
        xcb_atom_t text_plain_utf8 = XCB_ATOM_NONE;
        xcb_atom_t incr = XCB_ATOM_NONE;
        xcb_atom_t transfer = XCB_ATOM_NONE;  // our window's property for incoming texts
        xcb_atom_t clock = XCB_ATOM_NONE;     // our window's property for learning the time
    };

    // One text going out to another program in INCR chunks.
    struct Transfer {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const std::string> data;
        std::size_t offset = 0;
        Clock::time_point deadline;
    };

    // --- the thread's loop ----------------------------------------------------------------------

    void run() {
        for (;;) {
            std::deque<std::shared_ptr<Request>> requests;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    requests.swap(queue_);
                    break_loop(requests);
                    return;
                }
                requests.swap(queue_);
            }
            for (auto& request : requests) {
                serve_caller(*request);
            }
            pump();
            pollfd fds[2] = {
                {wake_.fd(), POLLIN, 0},
                {connection_ ? xcb_get_file_descriptor(connection_.get()) : -1, POLLIN, 0}};
            int timeout = -1;
            if (!transfers_.empty()) {
                auto next = std::min_element(transfers_.begin(), transfers_.end(),
                                             [](const Transfer& a, const Transfer& b) {
                                                 return a.deadline < b.deadline;
                                             })
                                ->deadline;
                auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
                timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
            }
            if (::poll(fds, 2, timeout) > 0 && (fds[0].revents & POLLIN) != 0) {
                wake_.drain();
            }
        }
    }

    // Requests that arrive while the object is being destroyed get the answer of a clipboard
    // that cannot be used.
    void break_loop(std::deque<std::shared_ptr<Request>>& requests) {
        for (auto& request : requests) {
            request->answer.set_value(
                Answer{{ClipboardRead::Failed, {}}, false, published_sequence_.load()});
        }
        connection_.reset();
    }

    void serve_caller(Request& request) {
        Answer answer;
        switch (request.kind) {
            case RequestKind::Read:
                answer.content = read_selection();
                break;
            case RequestKind::Write:
                answer.written = write_selection(std::move(request.text));
                break;
            case RequestKind::Sequence:
                if (ensure_connected()) {
                    sync();
                }
                break;
        }
        answer.sequence = sequence_;
        published_sequence_.store(sequence_);
        request.answer.set_value(std::move(answer));
    }

    // Dispatches the events already received, notices a lost connection, drops stalled
    // transfers and sends what is queued.
    void pump() {
        if (!connection_) {
            return;
        }
        while (Event event{xcb_poll_for_event(connection_.get())}) {
            dispatch(event.get());
            if (!connection_) {
                return;
            }
        }
        if (xcb_connection_has_error(connection_.get()) != 0) {
            drop_connection();
            return;
        }
        const auto now = Clock::now();
        std::erase_if(transfers_, [&](const Transfer& t) {
            if (t.deadline > now) {
                return false;
            }
            spdlog::debug("clipboard transfer abandoned requestor={} sent={} size={}", t.requestor,
                          t.offset, t.data->size());
            return true;
        });
        xcb_flush(connection_.get());
    }

    // A round trip: once it is back, every event the server produced before it has arrived
    // and been dispatched.
    bool sync() {
        Reply<xcb_get_input_focus_reply_t> reply(xcb_get_input_focus_reply(
            connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
        pump();
        return reply != nullptr && connection_ != nullptr;
    }

    // Waits until an event that `wanted` accepts arrives, dispatching all others, or until the
    // deadline; nothing when the time is up or the connection fails.
    template <typename Predicate>
    Event wait_for_event(Predicate wanted, Clock::time_point deadline) {
        for (;;) {
            while (Event event{xcb_poll_for_event(connection_.get())}) {
                if (wanted(event.get())) {
                    return event;
                }
                dispatch(event.get());
                if (!connection_) {
                    return nullptr;
                }
            }
            if (xcb_connection_has_error(connection_.get()) != 0) {
                drop_connection();
                return nullptr;
            }
            xcb_flush(connection_.get());
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return nullptr;
            }
            pollfd fd{xcb_get_file_descriptor(connection_.get()), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    // --- connection
    // -------------------------------------------------------------------------------

    bool ensure_connected() {
        const char* named = std::getenv("DISPLAY");
        const std::string wanted = named != nullptr ? named : "";
        if (connection_) {
            pump();  // notices a server that went away
            if (connection_ && display_name_ == wanted) {
                return true;
            }
            if (connection_) {
                spdlog::info("clipboard follows the new display display={}", wanted);
                drop_connection(false);
            }
        }
        // After a failed attempt the same display is tried again only after a pause, so that a
        // display that is slow to refuse does not hold up every poll.
        const auto now = Clock::now();
        if (failed_display_ == wanted && now < retry_at_) {
            return false;
        }
        failed_display_ = wanted;
        retry_at_ = now + retry_pause;
        if (wanted.empty()) {
            report_unavailable("DISPLAY is not set");
            return false;
        }
        int screen_number = 0;
        Connection connection(xcb_connect(wanted.c_str(), &screen_number));
        if (int error = xcb_connection_has_error(connection.get()); error != 0) {
            report_unavailable("cannot connect to the X display (xcb error " +
                               std::to_string(error) + ")");
            return false;
        }
        xcb_connection_t* c = connection.get();
        auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && roots.rem > 0; ++i) {
            xcb_screen_next(&roots);
        }
        if (roots.rem == 0) {
            report_unavailable("the X display has no such screen");
            return false;
        }
        const xcb_window_t root = roots.data->root;

        Atoms atoms;
        const std::pair<xcb_atom_t*, std::string_view> names[] = {
            {&atoms.clipboard, "CLIPBOARD"}, {&atoms.targets, "TARGETS"},
            {&atoms.timestamp, "TIMESTAMP"}, {&atoms.utf8_string, "UTF8_STRING"},
            {&atoms.text, "TEXT"},           {&atoms.text_plain_utf8, "text/plain;charset=utf-8"},
            {&atoms.incr, "INCR"},           {&atoms.transfer, "VARNIK_CLIPBOARD"},
            {&atoms.clock, "VARNIK_CLOCK"},
        };
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const auto& [atom, name] : names) {
            cookies.push_back(
                xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()));
        }
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookies[i], nullptr));
            if (!reply) {
                report_unavailable("cannot intern the clipboard atoms");
                return false;
            }
            *names[i].first = reply->atom;
        }

        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        const bool have_xfixes = xfixes != nullptr && xfixes->present != 0;
        if (have_xfixes) {
            Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
                c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
                nullptr));
            xfixes_event_ = xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY;
        } else {
            spdlog::warn("clipboard changes cannot be seen reason=\"no XFixes extension\"");
        }

        const xcb_window_t window = xcb_generate_id(c);
        const std::uint32_t events[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
        // Never mapped: it only owns the selection and receives the transfers.
        const xcb_void_cookie_t created = xcb_create_window_checked(
            c, 0, window, root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, events);
        if (have_xfixes) {
            xcb_xfixes_select_selection_input(
                c, window, atoms.clipboard,
                XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                    XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        }
        Reply<xcb_generic_error_t> error(xcb_request_check(c, created));
        if (error || xcb_connection_has_error(c) != 0) {
            report_unavailable("cannot create the clipboard window");
            return false;
        }

        const std::size_t request_bytes = std::size_t{xcb_get_setup(c)->maximum_request_length} * 4;
        chunk_size_ = (request_bytes - change_property_header) / 4 * 4;
        connection_ = std::move(connection);
        display_name_ = wanted;
        window_ = window;
        atoms_ = atoms;
        if (!have_xfixes) {
            xfixes_event_ = 0;
        }
        // Another display has another clipboard.
        if (was_connected_) {
            ++sequence_;
        }
        was_connected_ = true;
        unavailable_reported_ = false;
        failed_display_.reset();
        spdlog::debug("clipboard connected display={} chunk={}", wanted, chunk_size_);
        return true;
    }

    void report_unavailable(const std::string& reason) {
        if (!unavailable_reported_) {
            spdlog::warn("clipboard unavailable reason=\"{}\"", reason);
            unavailable_reported_ = true;
        }
    }

    void drop_connection(bool lost = true) {
        if (lost) {
            spdlog::warn("clipboard lost the X display display={}", display_name_);
        }
        connection_.reset();
        display_name_.clear();
        owned_ = false;
        text_.reset();
        transfers_.clear();
    }

    // The server's current time, learned from the notification of an empty property append.
    std::optional<xcb_timestamp_t> server_time() {
        xcb_change_property(connection_.get(), XCB_PROP_MODE_APPEND, window_, atoms_.clock,
                            XCB_ATOM_INTEGER, 32, 0, nullptr);
        Event event = wait_for_event(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                    return false;
                }
                const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                return p->window == window_ && p->atom == atoms_.clock;
            },
            Clock::now() + answer_wait);
        if (!event) {
            return std::nullopt;
        }
        return reinterpret_cast<const xcb_property_notify_event_t*>(event.get())->time;
    }

    std::optional<xcb_window_t> selection_owner() {
        Reply<xcb_get_selection_owner_reply_t> reply(xcb_get_selection_owner_reply(
            connection_.get(), xcb_get_selection_owner(connection_.get(), atoms_.clipboard),
            nullptr));
        if (!reply) {
            return std::nullopt;
        }
        return reply->owner;
    }

    // --- events --------------------------------------------------------------------------------

    void dispatch(const xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (xfixes_event_ != 0 && type == xfixes_event_) {
            const auto* e = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
            if (e->selection != atoms_.clipboard) {
                return;
            }
            // Our own writes are not changes: the caller stores the number it gets after one.
            if (e->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                e->owner == window_) {
                return;
            }
            ++sequence_;
            return;
        }
        switch (type) {
            case XCB_SELECTION_REQUEST:
                answer_selection_request(
                    reinterpret_cast<const xcb_selection_request_event_t*>(event));
                break;
            case XCB_SELECTION_CLEAR: {
                const auto* e = reinterpret_cast<const xcb_selection_clear_event_t*>(event);
                // A clear may be older than our latest write; only the server knows who owns
                // the selection now.
                if (e->selection == atoms_.clipboard && owned_ &&
                    selection_owner() != std::optional(window_)) {
                    owned_ = false;
                    text_.reset();
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(event);
                if (e->state == XCB_PROPERTY_DELETE && e->window != window_) {
                    continue_transfer(e->window, e->atom);
                }
                break;
            }
            case 0: {
                const auto* e = reinterpret_cast<const xcb_generic_error_t*>(event);
                // A reader that went away during a transfer (BadWindow) is the usual one.
                spdlog::debug("clipboard X error code={} major={}", e->error_code, e->major_code);
                break;
            }
            default:
                break;
        }
    }

    // --- serving other programs
    // -------------------------------------------------------------------

    void answer_selection_request(const xcb_selection_request_event_t* request) {
        // Old clients leave the property empty and mean the target's name.
        const xcb_atom_t property =
            request->property == XCB_ATOM_NONE ? request->target : request->property;
        const bool ours = request->selection == atoms_.clipboard && request->owner == window_ &&
                          owned_ && text_ &&
                          (request->time == XCB_CURRENT_TIME || request->time >= owned_since_);
        bool answered = false;
        if (ours) {
            const xcb_atom_t target = request->target;
            if (target == atoms_.targets) {
                const std::array<xcb_atom_t, 6> targets = {
                    atoms_.targets,         atoms_.timestamp, atoms_.utf8_string,
                    atoms_.text_plain_utf8, atoms_.text,      XCB_ATOM_STRING};
                xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, request->requestor,
                                    property, XCB_ATOM_ATOM, 32,
                                    static_cast<std::uint32_t>(targets.size()), targets.data());
                answered = true;
            } else if (target == atoms_.timestamp) {
                xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, request->requestor,
                                    property, XCB_ATOM_INTEGER, 32, 1, &owned_since_);
                answered = true;
            } else if (target == atoms_.utf8_string || target == atoms_.text) {
                send_text(request->requestor, property, atoms_.utf8_string, text_);
                answered = true;
            } else if (target == atoms_.text_plain_utf8) {
                send_text(request->requestor, property, atoms_.text_plain_utf8, text_);
                answered = true;
            } else if (target == XCB_ATOM_STRING) {
                send_text(request->requestor, property, XCB_ATOM_STRING,
                          std::make_shared<const std::string>(utf8_to_latin1(*text_)));
                answered = true;
            }
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request->time;
        notify.requestor = request->requestor;
        notify.selection = request->selection;
        notify.target = request->target;
        notify.property = answered ? property : xcb_atom_t{XCB_ATOM_NONE};
        // SendEvent always carries 32 bytes.
        std::array<char, 32> buffer{};
        static_assert(sizeof notify <= buffer.size());
        std::memcpy(buffer.data(), &notify, sizeof notify);
        xcb_send_event(connection_.get(), 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                       buffer.data());
        xcb_flush(connection_.get());
    }

    void send_text(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t type,
                   std::shared_ptr<const std::string> data) {
        if (data->size() <= chunk_size_) {
            xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, requestor, property, type,
                                8, static_cast<std::uint32_t>(data->size()), data->data());
            return;
        }
        // INCR: the reader deletes the property to ask for each next chunk, which we learn
        // from its window's property notifications.
        watch_window(requestor, true);
        const std::uint32_t size = static_cast<std::uint32_t>(
            std::min<std::size_t>(data->size(), std::numeric_limits<std::uint32_t>::max()));
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, requestor, property,
                            atoms_.incr, 32, 1, &size);
        std::erase_if(transfers_, [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        transfers_.push_back(Transfer{requestor, property, type, std::move(data), 0,
                                      Clock::now() + transfer_idle_limit});
    }

    void continue_transfer(xcb_window_t requestor, xcb_atom_t property) {
        auto t = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (t == transfers_.end()) {
            return;
        }
        // After the last chunk comes one of length zero, which ends the transfer.
        const std::size_t length = std::min(chunk_size_, t->data->size() - t->offset);
        xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, requestor, property, t->type,
                            8, static_cast<std::uint32_t>(length), t->data->data() + t->offset);
        if (length == 0) {
            transfers_.erase(t);
            const bool still_used =
                std::any_of(transfers_.begin(), transfers_.end(),
                            [&](const Transfer& other) { return other.requestor == requestor; });
            if (!still_used) {
                watch_window(requestor, false);
            }
        } else {
            t->offset += length;
            t->deadline = Clock::now() + transfer_idle_limit;
        }
        xcb_flush(connection_.get());
    }

    void watch_window(xcb_window_t window, bool watch) {
        const std::uint32_t mask[] = {watch ? std::uint32_t{XCB_EVENT_MASK_PROPERTY_CHANGE} : 0u};
        xcb_change_window_attributes(connection_.get(), window, XCB_CW_EVENT_MASK, mask);
    }

    // --- writing ---------------------------------------------------------------------------------

    bool write_selection(std::string text) {
        if (!ensure_connected() || !sync()) {
            return false;
        }
        const std::optional<xcb_timestamp_t> now = server_time();
        if (!now || !connection_) {
            return false;
        }
        xcb_set_selection_owner(connection_.get(), window_, atoms_.clipboard, *now);
        if (selection_owner() != std::optional(window_)) {
            pump();
            return false;
        }
        owned_ = true;
        owned_since_ = *now;
        text_ = std::make_shared<const std::string>(std::move(text));
        // Changes by others that happened before ours are counted now; ours is skipped.
        pump();
        return connection_ != nullptr;
    }

    // --- reading ---------------------------------------------------------------------------------

    ClipboardContent read_selection() {
        if (!ensure_connected() || !sync()) {
            return {ClipboardRead::Failed, {}};
        }
        const std::optional<xcb_window_t> owner = selection_owner();
        if (!owner) {
            return {ClipboardRead::Failed, {}};
        }
        if (*owner == window_ && owned_ && text_) {
            return {ClipboardRead::Text, *text_};
        }
        if (*owner == XCB_WINDOW_NONE) {
            return {ClipboardRead::NoText, {}};
        }
        // The owner's list of targets says whether it has a text at all: some owners answer
        // every target with whatever they hold, a picture included.
        std::vector<xcb_atom_t> wanted;
        Property targets;
        switch (convert(atoms_.targets, targets)) {
            case Conversion::Failed:
                return {ClipboardRead::Failed, {}};
            case Conversion::Refused:
                wanted = {atoms_.utf8_string, XCB_ATOM_STRING};
                break;
            case Conversion::Data:
                wanted = text_targets(targets);
                break;
        }
        for (const xcb_atom_t target : wanted) {
            Property data;
            switch (convert(target, data)) {
                case Conversion::Data:
                    return {ClipboardRead::Text, decode(data)};
                case Conversion::Failed:
                    return {ClipboardRead::Failed, {}};
                case Conversion::Refused:
                    break;
            }
        }
        return {ClipboardRead::NoText, {}};
    }

    struct Property {
        xcb_atom_t type = XCB_ATOM_NONE;
        std::string value;
    };

    // The text targets an owner lists, best first.
    std::vector<xcb_atom_t> text_targets(const Property& targets) const {
        std::vector<xcb_atom_t> offered(targets.value.size() / sizeof(xcb_atom_t));
        if (targets.type == XCB_ATOM_ATOM && !offered.empty()) {
            std::memcpy(offered.data(), targets.value.data(), offered.size() * sizeof(xcb_atom_t));
        }
        std::vector<xcb_atom_t> wanted;
        for (const xcb_atom_t target : {atoms_.utf8_string, atoms_.text_plain_utf8,
                                        xcb_atom_t{XCB_ATOM_STRING}, atoms_.text}) {
            if (std::find(offered.begin(), offered.end(), target) != offered.end()) {
                wanted.push_back(target);
            }
        }
        return wanted;
    }

    // A text as the owner sent it: UTF-8 for the UTF-8 types, Latin-1 for the others.
    std::string decode(const Property& data) const {
        if (data.type == atoms_.utf8_string || data.type == atoms_.text_plain_utf8) {
            return valid_utf8(data.value);
        }
        return latin1_to_utf8(data.value);
    }

    // Asks the owner for the selection as `target` into our window's property.
    Conversion convert(xcb_atom_t target, Property& data) {
        xcb_connection_t* c = connection_.get();
        xcb_delete_property(c, window_, atoms_.transfer);
        xcb_convert_selection(c, window_, atoms_.clipboard, target, atoms_.transfer,
                              XCB_CURRENT_TIME);
        Event event = wait_for_event(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) {
                    return false;
                }
                const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == window_ && n->selection == atoms_.clipboard &&
                       n->target == target;
            },
            Clock::now() + answer_wait);
        if (!event) {
            spdlog::debug("clipboard owner did not answer target={}", target);
            return Conversion::Failed;
        }
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE) {
            return Conversion::Refused;
        }
        auto property = take_property();
        if (!property || property->type == XCB_ATOM_NONE) {
            return Conversion::Failed;
        }
        if (property->type != atoms_.incr) {
            data = std::move(*property);
            return Conversion::Data;
        }
        return receive_chunks(data) ? Conversion::Data : Conversion::Failed;
    }

    // Reads and deletes our window's transfer property.
    std::optional<Property> take_property() {
        xcb_connection_t* c = connection_.get();
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            c,
            xcb_get_property(c, 1, window_, atoms_.transfer, XCB_GET_PROPERTY_TYPE_ANY, 0,
                             std::numeric_limits<std::uint32_t>::max() / 4),
            nullptr));
        if (!reply) {
            return std::nullopt;
        }
        const auto* bytes = static_cast<const char*>(xcb_get_property_value(reply.get()));
        const int length = xcb_get_property_value_length(reply.get());
        return Property{reply->type, std::string(bytes, static_cast<std::size_t>(length))};
    }

    // Collects an INCR transfer: the owner puts each chunk into our property after we deleted
    // the previous one (reading the INCR announcement deleted it already), and a chunk of
    // length zero ends the text.
    bool receive_chunks(Property& data) {
        for (;;) {
            Event event = wait_for_event(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) {
                        return false;
                    }
                    const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return p->window == window_ && p->atom == atoms_.transfer &&
                           p->state == XCB_PROPERTY_NEW_VALUE;
                },
                Clock::now() + answer_wait);
            if (!event) {
                spdlog::debug("clipboard owner stopped sending received={}", data.value.size());
                return false;
            }
            auto chunk = take_property();
            if (!chunk) {
                return false;
            }
            if (chunk->type == XCB_ATOM_NONE) {
                continue;  // a notification older than the property's last deletion
            }
            if (chunk->value.empty()) {
                return true;
            }
            data.type = chunk->type;
            data.value += chunk->value;
            if (data.value.size() > incoming_limit) {
                spdlog::debug("clipboard text too large received={}", data.value.size());
                return false;
            }
        }
    }

    // Shared with callers.
    std::mutex mutex_;
    std::deque<std::shared_ptr<Request>> queue_;
    bool stopping_ = false;
    std::atomic<std::uint32_t> published_sequence_{0};
    WakeUp wake_;

    // The clipboard thread's own.
    Connection connection_;
    std::string display_name_;
    bool was_connected_ = false;
    std::optional<std::string> failed_display_;  // the display of the last failed attempt
    Clock::time_point retry_at_;
    bool unavailable_reported_ = false;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    Atoms atoms_;
    std::uint8_t xfixes_event_ = 0;
    std::size_t chunk_size_ = 0;
    std::uint32_t sequence_ = 0;
    bool owned_ = false;
    xcb_timestamp_t owned_since_ = 0;
    std::shared_ptr<const std::string> text_;
    std::vector<Transfer> transfers_;

    std::thread thread_;  // last: starts after everything it uses exists
};

X11Clipboard::X11Clipboard() : service_(std::make_unique<Service>()) {}

X11Clipboard::~X11Clipboard() = default;

ClipboardContent X11Clipboard::read() {
    return service_->ask(RequestKind::Read, {}).content;
}

bool X11Clipboard::write(std::string_view text) {
    return service_->ask(RequestKind::Write, text).written;
}

std::uint32_t X11Clipboard::sequence_number() {
    return service_->ask(RequestKind::Sequence, {}).sequence;
}

namespace {

// Lives from the first clipboard operation until the process exits.
X11Clipboard& process_clipboard() {
    static X11Clipboard clipboard;
    return clipboard;
}

}  // namespace

ClipboardContent read_clipboard() {
    return process_clipboard().read();
}

bool write_clipboard_text(std::string_view text) {
    return process_clipboard().write(text);
}

std::uint32_t clipboard_sequence_number() {
    return process_clipboard().sequence_number();
}

}  // namespace varnik::desktop
