// The application tracker's Linux facts read straight from the X server. The rules are those of the tools the
// tracker would otherwise run (measured against them under Xvfb, with and without a window manager):
// - `xdotool search --onlyvisible --class ""` gives every viewable window of the tree, the root included,
//   whether or not it has a class; `getwindowpid` reads its _NET_WM_PID.
// - `wmctrl -x -l` walks _NET_CLIENT_LIST (or _WIN_CLIENT_LIST) and fails when the root has neither; its class
//   column is WM_CLASS with the separating NULs written as points, or "N/A".
// Requests go out in batches, one tree level at a time, so a scan costs a few round trips, not one per window.
// Xlib and xcb wait for a reply for ever, and a server that another client has grabbed, or that has stopped,
// never sends one: each reading runs on a thread of its own, and the caller waits for it only up to a time limit.

#include "dictation/app_tracker.h"

#include "platform/os_name.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <xcb/xcb.h>

namespace ozmi {

namespace {

using namespace std::chrono_literals;

// Like the clipboard tools': long enough for a busy server, short enough that dictation and quitting go on.
constexpr auto READING_TIME_LIMIT = 5s;

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> ReplyPtr<Reply> take(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

// One connection to the X server with the atoms the readings need.
class XSession {
public:
    // None when the server cannot be reached. Waits for the server's answer as long as it takes.
    static std::shared_ptr<XSession> open(const std::optional<std::string>& display) {
        xcb_connection_t* connection = xcb_connect(display ? display->c_str() : nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            return nullptr;
        }
        return std::shared_ptr<XSession>(new XSession(connection));
    }
    ~XSession() { xcb_disconnect(connection); }
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    bool usable() const { return xcb_connection_has_error(connection) == 0; }

    xcb_connection_t* const connection;
    const xcb_atom_t net_wm_pid = intern("_NET_WM_PID");
    const xcb_atom_t net_wm_name = intern("_NET_WM_NAME");
    const xcb_atom_t net_client_list = intern("_NET_CLIENT_LIST");
    const xcb_atom_t win_client_list = intern("_WIN_CLIENT_LIST");

private:
    explicit XSession(xcb_connection_t* c) : connection(c) {}

    xcb_atom_t intern(std::string_view name) const {
        auto reply = take(xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }
};

// The viewable children of {parents}. A window that has gone away meanwhile answers with an error, which only
// drops it.
std::vector<xcb_window_t> viewable_children(xcb_connection_t* connection, const std::vector<xcb_window_t>& parents) {
    std::vector<xcb_query_tree_cookie_t> trees;
    for (const xcb_window_t window : parents)
        trees.push_back(xcb_query_tree(connection, window));
    std::vector<xcb_window_t> children;
    for (const auto cookie : trees) {
        if (auto tree = take(xcb_query_tree_reply(connection, cookie, nullptr))) {
            const xcb_window_t* first = xcb_query_tree_children(tree.get());
            children.insert(children.end(), first, first + xcb_query_tree_children_length(tree.get()));
        }
    }
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    for (const xcb_window_t window : children)
        attributes.push_back(xcb_get_window_attributes(connection, window));
    std::vector<xcb_window_t> viewable;
    for (std::size_t i = 0; i < children.size(); ++i) {
        auto reply = take(xcb_get_window_attributes_reply(connection, attributes[i], nullptr));
        if (reply && reply->map_state == XCB_MAP_STATE_VIEWABLE)
            viewable.push_back(children[i]);
    }
    return viewable;
}

std::vector<int> window_pids(const XSession& x, const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> properties;
    for (const xcb_window_t window : windows)
        properties.push_back(xcb_get_property(x.connection, 0, window, x.net_wm_pid, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
    std::vector<int> pids;
    for (const auto cookie : properties) {
        auto reply = take(xcb_get_property_reply(x.connection, cookie, nullptr));
        if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4)
            pids.push_back(static_cast<int>(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()))));
    }
    return pids;
}

// The pids of every viewable window: the roots (viewable by definition) and every viewable window below them, a
// tree level at a time.
std::optional<std::vector<int>> visible_pids(const XSession& x) {
    std::vector<xcb_window_t> level;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(x.connection)); it.rem; xcb_screen_next(&it))
        level.push_back(it.data->root);
    std::vector<int> pids;
    while (!level.empty()) {
        const std::vector<int> found = window_pids(x, level);
        pids.insert(pids.end(), found.begin(), found.end());
        // Only a viewable window can have viewable children.
        level = viewable_children(x.connection, level);
    }
    return pids;
}

std::optional<std::vector<xcb_window_t>> client_list(const XSession& x, xcb_window_t root, xcb_atom_t property) {
    auto reply = take(xcb_get_property_reply(
        x.connection, xcb_get_property(x.connection, 0, root, property, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32)
        return std::nullopt;
    const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    return std::vector<xcb_window_t>(first, first + xcb_get_property_value_length(reply.get()) / 4);
}

std::optional<std::string> text_property(const XSession& x, xcb_get_property_cookie_t cookie) {
    auto reply = take(xcb_get_property_reply(x.connection, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8)
        return std::nullopt;
    const auto* first = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(first, first + xcb_get_property_value_length(reply.get()));
}

std::optional<std::vector<std::string>> client_classes(const XSession& x) {
    xcb_connection_t* connection = x.connection;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    std::optional<std::vector<xcb_window_t>> clients = client_list(x, root, x.net_client_list);
    if (!clients)
        clients = client_list(x, root, x.win_client_list);
    if (!clients)
        return std::nullopt;

    struct Cookies {
        xcb_get_property_cookie_t wm_class, machine, net_name, name;
    };
    std::vector<Cookies> cookies;
    for (const xcb_window_t window : *clients) {
        cookies.push_back({
            xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            xcb_get_property(connection, 0, window, x.net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        });
    }
    std::vector<std::string> classes;
    for (const auto& window : cookies) {
        const auto wm_class = text_property(x, window.wm_class);
        const auto machine = text_property(x, window.machine);
        auto title = text_property(x, window.net_name);
        if (!title)
            title = text_property(x, window.name);
        else
            std::free(xcb_get_property_reply(connection, window.name, nullptr));

        std::string class_column = "N/A";
        if (wm_class) {
            class_column = *wm_class;
            if (!class_column.empty() && class_column.back() == '\0')
                class_column.pop_back();
            for (char& c : class_column)
                c = c == '\0' ? '.' : c;
        }
        // The class is the third blank-separated field of the tool's line "id desktop class host title".
        std::istringstream rest(class_column + " " + machine.value_or("N/A") + " " + title.value_or("N/A"));
        std::string field;
        if (rest >> field)
            classes.push_back(field);
    }
    return classes;
}

// One reading on its own thread. The thread holds the state and the session, never the source, so it may
// outlive both its caller and the source.
template <typename Result> struct Reading {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::optional<Result> result;
    std::shared_ptr<XSession> session;

    bool is_done() {
        std::lock_guard lock(mutex);
        return done;
    }
};

class X11WindowSource : public LinuxWindowSource {
public:
    X11WindowSource(ToolRunner& tools, std::chrono::milliseconds time_limit)
        : tools_(tools), time_limit_(time_limit) {}

    std::optional<std::vector<int>> visible_window_pids() override {
        std::lock_guard lock(mutex_);
        if (!tools_.is_installed("xdotool"))
            return std::nullopt;
        return read(stuck_pids_, &visible_pids);
    }

    std::optional<std::vector<std::string>> window_classes() override {
        std::lock_guard lock(mutex_);
        if (!tools_.is_installed("wmctrl"))
            return std::nullopt;
        return read(stuck_classes_, &client_classes);
    }

private:
    // Runs {query} on the shared session (connecting first when there is none) for at most the time limit. A
    // reading past the limit is left to finish on its own, deliberately: nothing can cancel a wait inside xcb.
    // Until it has, the same reading gives nothing at once, so a hung server costs one time limit, not one per
    // utterance; its session is never used again.
    template <typename Result>
    std::optional<Result> read(std::shared_ptr<Reading<Result>>& stuck,
                               std::optional<Result> (*query)(const XSession&)) {
        if (stuck) {
            if (!stuck->is_done())
                return std::nullopt;
            stuck.reset();
        }
        if (session_ && !session_->usable())
            session_.reset();
        auto reading = std::make_shared<Reading<Result>>();
        const char* display = std::getenv("DISPLAY");
        std::thread([reading, query, session = session_,
                     display = display ? std::optional<std::string>(display) : std::nullopt]() mutable {
            if (!session)
                session = XSession::open(display);
            std::optional<Result> result;
            if (session)
                result = query(*session);
            std::lock_guard lock(reading->mutex);
            reading->result = std::move(result);
            reading->session = std::move(session);
            reading->done = true;
            reading->finished.notify_all();
        }).detach();

        std::unique_lock lock(reading->mutex);
        if (!reading->finished.wait_for(lock, time_limit_, [&] { return reading->done; })) {
            stuck = reading;
            session_.reset();
            return std::nullopt;
        }
        session_ = std::move(reading->session);
        return std::move(reading->result);
    }

    ToolRunner& tools_;
    const std::chrono::milliseconds time_limit_;
    std::mutex mutex_;
    std::shared_ptr<XSession> session_;
    std::shared_ptr<Reading<std::vector<int>>> stuck_pids_;
    std::shared_ptr<Reading<std::vector<std::string>>> stuck_classes_;
};

} // namespace

std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools) {
    return make_x11_window_source(tools, READING_TIME_LIMIT);
}

std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools, std::chrono::milliseconds time_limit) {
    return std::make_shared<X11WindowSource>(tools, time_limit);
}

AppTracker::AppTracker()
    : AppTracker(current_os_name(), Facilities{&system_process_table(), &system_tool_runner(),
                                               make_x11_window_source(system_tool_runner()), nullptr}) {}

} // namespace ozmi
