// The window list's Linux facts read straight from the X server. The rules are those of the tools the
// tracker would otherwise run (measured against them under Xvfb, with and without a window manager):
// - `xdotool search --onlyvisible --class ""` gives every viewable window of the tree, the root included,
//   whether or not it has a class; `getwindowpid` reads its _NET_WM_PID.
// - `wmctrl -x -l` walks _NET_CLIENT_LIST (or _WIN_CLIENT_LIST) and fails when the root has neither; its class
//   column is WM_CLASS with the separating NULs written as points, or "N/A".
// Two ways to read them: a scan that asks for the whole tree, in batches of requests one tree level at a time,
// and a watch that reads the tree once and then follows it through the server's events, so that an utterance
// costs one round trip.
// Xlib and xcb wait for a reply for ever, and a server that another client has grabbed, or that has stopped,
// never sends one: each reading runs on a thread of its own, and the caller waits for it only up to a time limit.

#include "platform/window_list.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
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

// _NET_WM_PID as getwindowpid reads it.
std::optional<int> pid_of(const xcb_get_property_reply_t* reply) {
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
        return static_cast<int>(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply)));
    return std::nullopt;
}

xcb_get_property_cookie_t ask_pid(const XSession& x, xcb_window_t window) {
    return xcb_get_property(x.connection, 0, window, x.net_wm_pid, XCB_GET_PROPERTY_TYPE_ANY, 0, 1);
}

std::vector<int> window_pids(const XSession& x, const std::vector<xcb_window_t>& windows) {
    std::vector<xcb_get_property_cookie_t> properties;
    for (const xcb_window_t window : windows)
        properties.push_back(ask_pid(x, window));
    std::vector<int> pids;
    for (const auto cookie : properties) {
        auto reply = take(xcb_get_property_reply(x.connection, cookie, nullptr));
        if (const auto pid = pid_of(reply.get()))
            pids.push_back(*pid);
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

xcb_window_t first_root(const XSession& x) {
    return xcb_setup_roots_iterator(xcb_get_setup(x.connection)).data->root;
}

xcb_get_property_cookie_t ask_client_list(const XSession& x, xcb_atom_t property) {
    return xcb_get_property(x.connection, 0, first_root(x), property, XCB_ATOM_WINDOW, 0, 1 << 16);
}

std::optional<std::vector<xcb_window_t>> client_list_of(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32)
        return std::nullopt;
    const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(reply));
    return std::vector<xcb_window_t>(first, first + xcb_get_property_value_length(reply) / 4);
}

// The client list as wmctrl reads it: _NET_CLIENT_LIST, else _WIN_CLIENT_LIST; none when the root has neither.
std::optional<std::vector<xcb_window_t>> read_client_list(const XSession& x, xcb_get_property_cookie_t net,
                                                          xcb_get_property_cookie_t win) {
    auto net_reply = take(xcb_get_property_reply(x.connection, net, nullptr));
    auto win_reply = take(xcb_get_property_reply(x.connection, win, nullptr));
    auto clients = client_list_of(net_reply.get());
    return clients ? clients : client_list_of(win_reply.get());
}

std::optional<std::string> text_property(const XSession& x, xcb_get_property_cookie_t cookie) {
    auto reply = take(xcb_get_property_reply(x.connection, cookie, nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8)
        return std::nullopt;
    const auto* first = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(first, first + xcb_get_property_value_length(reply.get()));
}

// The properties of a client window that its class column can depend on.
struct ClientTexts {
    std::optional<std::string> wm_class, machine, title;
};

struct ClientTextCookies {
    xcb_get_property_cookie_t wm_class, machine, net_name, name;
};

ClientTextCookies ask_client_texts(const XSession& x, xcb_window_t window) {
    xcb_connection_t* connection = x.connection;
    return {
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        xcb_get_property(connection, 0, window, x.net_wm_name, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
        xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
    };
}

ClientTexts read_client_texts(const XSession& x, const ClientTextCookies& cookies) {
    ClientTexts texts{text_property(x, cookies.wm_class), text_property(x, cookies.machine),
                      text_property(x, cookies.net_name)};
    if (!texts.title)
        texts.title = text_property(x, cookies.name);
    else
        std::free(xcb_get_property_reply(x.connection, cookies.name, nullptr));
    return texts;
}

// The class is the third blank-separated field of the tool's line "id desktop class host title"; none when the
// line has only two.
std::optional<std::string> class_field(const ClientTexts& texts) {
    std::string class_column = "N/A";
    if (texts.wm_class) {
        class_column = *texts.wm_class;
        if (!class_column.empty() && class_column.back() == '\0')
            class_column.pop_back();
        for (char& c : class_column)
            c = c == '\0' ? '.' : c;
    }
    std::istringstream rest(class_column + " " + texts.machine.value_or("N/A") + " " + texts.title.value_or("N/A"));
    std::string field;
    if (rest >> field)
        return field;
    return std::nullopt;
}

std::optional<std::vector<std::string>> client_classes(const XSession& x) {
    const auto clients =
        read_client_list(x, ask_client_list(x, x.net_client_list), ask_client_list(x, x.win_client_list));
    if (!clients)
        return std::nullopt;
    std::vector<ClientTextCookies> cookies;
    for (const xcb_window_t window : *clients)
        cookies.push_back(ask_client_texts(x, window));
    std::vector<std::string> classes;
    for (const auto& window : cookies) {
        if (auto field = class_field(read_client_texts(x, window)))
            classes.push_back(std::move(*field));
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

// A fresh scan of the tree at every question.
class X11ScanSource : public LinuxWindowSource {
public:
    X11ScanSource(ToolRunner& tools, std::chrono::milliseconds time_limit)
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

// What the watch has learnt, as the two facts give it.
struct WatchedFacts {
    std::vector<int> pids;
    std::optional<std::vector<std::string>> classes;
};

// The window tree as the watching thread keeps it: read once, then kept current from the server's events. Every
// window of the tree is asked for SubstructureNotify (windows made, destroyed, mapped, unmapped and moved to
// another parent below it) and PropertyNotify (its own _NET_WM_PID, class, host and titles; on the root the
// client list). A window's facts are read only after its events have been asked for, so that no change can fall
// between the reading and the first event. Events that say what changed (map, unmap, reparent, destroy) are
// applied as they come; a property that changed is read again, all such readings of a batch sent before any
// reply is read. Only the watching thread touches it.
class WindowTree {
public:
    explicit WindowTree(const XSession& x) : x_(x) {}

    // Makes the window the markers are sent to and asks for the roots' events; the first settle() reads the tree.
    void start() {
        xcb_connection_t* connection = x_.connection;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        marker_window = xcb_generate_id(connection);
        // Never mapped, so neither the tools nor the watch list it; override-redirect keeps the window manager off.
        const std::uint32_t override_redirect = 1;
        xcb_create_window(connection, 0, marker_window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &override_redirect);
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem; xcb_screen_next(&it)) {
            roots_.push_back(it.data->root);
            windows_[it.data->root].mapped = true;
            fresh_.insert(it.data->root);
        }
    }

    void handle(const xcb_generic_event_t& event) {
        switch (event.response_type & 0x7f) {
        case XCB_CREATE_NOTIFY: {
            const auto& created = reinterpret_cast<const xcb_create_notify_event_t&>(event);
            // Known already when a tree reading listed it before its event came.
            if (!windows_.count(created.window))
                add(created.window, created.parent);
            break;
        }
        case XCB_DESTROY_NOTIFY:
            forget(reinterpret_cast<const xcb_destroy_notify_event_t&>(event).window);
            break;
        case XCB_MAP_NOTIFY:
            set_mapped(reinterpret_cast<const xcb_map_notify_event_t&>(event).window, true);
            break;
        case XCB_UNMAP_NOTIFY:
            set_mapped(reinterpret_cast<const xcb_unmap_notify_event_t&>(event).window, false);
            break;
        case XCB_REPARENT_NOTIFY: {
            // Comes twice, through the old parent and the new one; moving is the same both times.
            const auto& moved = reinterpret_cast<const xcb_reparent_notify_event_t&>(event);
            if (windows_.count(moved.window))
                attach(moved.window, moved.parent);
            else
                add(moved.window, moved.parent);
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto& changed = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (changed.atom == x_.net_wm_pid && windows_.count(changed.window))
                pid_stale_.insert(changed.window);
            if (client_set_.count(changed.window) &&
                (changed.atom == XCB_ATOM_WM_CLASS || changed.atom == XCB_ATOM_WM_CLIENT_MACHINE ||
                 changed.atom == XCB_ATOM_WM_NAME || changed.atom == x_.net_wm_name))
                text_stale_.insert(changed.window);
            if (changed.window == roots_.front() &&
                (changed.atom == x_.net_client_list || changed.atom == x_.win_client_list))
                clients_stale_ = true;
            break;
        }
        case XCB_CLIENT_MESSAGE: {
            const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(event);
            if (message.window == marker_window)
                seen_marker = std::max(seen_marker, message.data.data32[0]);
            break;
        }
        default:
            // Configure, gravity and circulate events change nothing the tools report; errors come from windows
            // that went away, whose DestroyNotify follows.
            break;
        }
    }

    // Reads what the events made stale, one batch of requests per round, until nothing is.
    void settle() {
        while ((!fresh_.empty() || !map_stale_.empty() || !pid_stale_.empty() || !text_stale_.empty() ||
                clients_stale_) &&
               !xcb_connection_has_error(x_.connection))
            read_round();
    }

    WatchedFacts facts() const {
        WatchedFacts facts;
        for (const xcb_window_t root : roots_)
            collect_viewable(root, facts.pids);
        if (clients_) {
            facts.classes.emplace();
            for (const xcb_window_t window : *clients_) {
                const auto texts = texts_.find(window);
                if (auto field = class_field(texts != texts_.end() ? texts->second : ClientTexts{}))
                    facts.classes->push_back(std::move(*field));
            }
        }
        return facts;
    }

    xcb_window_t marker_window = 0;
    // The newest marker whose events have been handled.
    std::uint32_t seen_marker = 0;

private:
    struct Window {
        xcb_window_t parent = XCB_WINDOW_NONE;
        std::vector<xcb_window_t> children;
        // The window's own map flag: it is viewable when it and every ancestor are mapped.
        bool mapped = false;
        std::optional<int> pid;
    };

    void add(xcb_window_t window, xcb_window_t parent) {
        windows_[window];
        attach(window, parent);
        fresh_.insert(window);
        // A window id can come back after its window was destroyed; the new window's events must be asked for.
        selected_.erase(window);
        if (client_set_.count(window))
            text_stale_.insert(window);
    }

    void attach(xcb_window_t window, xcb_window_t parent) {
        Window& moved = windows_.at(window);
        if (const auto old = windows_.find(moved.parent); old != windows_.end())
            std::erase(old->second.children, window);
        moved.parent = parent;
        // A parent not yet known lists the window in its own tree reading, which attaches it again.
        if (const auto found = windows_.find(parent); found != windows_.end())
            found->second.children.push_back(window);
    }

    void forget(xcb_window_t window) {
        const auto found = windows_.find(window);
        if (found == windows_.end())
            return;
        for (const xcb_window_t child : std::vector(found->second.children))
            forget(child);
        if (const auto parent = windows_.find(found->second.parent); parent != windows_.end())
            std::erase(parent->second.children, window);
        windows_.erase(window);
        selected_.erase(window);
        fresh_.erase(window);
        map_stale_.erase(window);
        pid_stale_.erase(window);
        text_stale_.erase(window);
        // A listed client that no longer exists has no properties: the tools show "N/A" for it.
        if (client_set_.count(window))
            texts_[window] = ClientTexts{};
    }

    void set_mapped(xcb_window_t window, bool mapped) {
        if (const auto found = windows_.find(window); found != windows_.end())
            found->second.mapped = mapped;
    }

    void collect_viewable(xcb_window_t window, std::vector<int>& pids) const {
        const Window& node = windows_.at(window);
        if (node.pid)
            pids.push_back(*node.pid);
        for (const xcb_window_t child : node.children) {
            if (windows_.at(child).mapped)
                collect_viewable(child, pids);
        }
    }

    void select_events(xcb_window_t window) {
        if (!selected_.insert(window).second)
            return;
        const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_change_window_attributes(x_.connection, window, XCB_CW_EVENT_MASK, &mask);
    }

    void read_round() {
        xcb_connection_t* connection = x_.connection;
        const std::vector<xcb_window_t> fresh(fresh_.begin(), fresh_.end());
        std::unordered_set<xcb_window_t> pid_windows = std::exchange(pid_stale_, {});
        pid_windows.insert(fresh.begin(), fresh.end());
        const std::vector<xcb_window_t> pid_stale(pid_windows.begin(), pid_windows.end());
        const std::vector<xcb_window_t> text_stale(text_stale_.begin(), text_stale_.end());
        std::unordered_set<xcb_window_t> map_windows = std::exchange(map_stale_, {});
        map_windows.insert(fresh.begin(), fresh.end());
        const std::vector<xcb_window_t> map_stale(map_windows.begin(), map_windows.end());
        fresh_.clear();
        text_stale_.clear();
        const bool clients_stale = std::exchange(clients_stale_, false);

        for (const xcb_window_t window : fresh)
            select_events(window);
        for (const xcb_window_t window : text_stale)
            select_events(window);
        std::vector<xcb_get_window_attributes_cookie_t> attributes;
        for (const xcb_window_t window : map_stale)
            attributes.push_back(xcb_get_window_attributes(connection, window));
        std::vector<xcb_query_tree_cookie_t> trees;
        for (const xcb_window_t window : fresh)
            trees.push_back(xcb_query_tree(connection, window));
        std::vector<xcb_get_property_cookie_t> pids;
        for (const xcb_window_t window : pid_stale)
            pids.push_back(ask_pid(x_, window));
        std::optional<std::pair<xcb_get_property_cookie_t, xcb_get_property_cookie_t>> client_lists;
        if (clients_stale)
            client_lists.emplace(ask_client_list(x_, x_.net_client_list), ask_client_list(x_, x_.win_client_list));
        std::vector<ClientTextCookies> texts;
        for (const xcb_window_t window : text_stale)
            texts.push_back(ask_client_texts(x_, window));

        for (std::size_t i = 0; i < map_stale.size(); ++i) {
            auto reply = take(xcb_get_window_attributes_reply(connection, attributes[i], nullptr));
            set_mapped(map_stale[i], reply && reply->map_state != XCB_MAP_STATE_UNMAPPED);
        }
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            auto tree = take(xcb_query_tree_reply(connection, trees[i], nullptr));
            if (!tree || !windows_.count(fresh[i]))
                continue;
            // Until this window's events were asked for, its children could be mapped, unmapped, destroyed or
            // moved away unseen: what the model has is replaced by what the server lists, and the map state of
            // children known before is read again. Events that come after this reply but happened before it
            // only replay changes it already shows.
            const xcb_window_t* first = xcb_query_tree_children(tree.get());
            const std::vector<xcb_window_t> listed(first, first + xcb_query_tree_children_length(tree.get()));
            for (const xcb_window_t child : std::vector(windows_.at(fresh[i]).children)) {
                if (std::find(listed.begin(), listed.end(), child) == listed.end())
                    forget(child);
            }
            const auto& children = windows_.at(fresh[i]).children;
            for (const xcb_window_t child : listed) {
                if (!windows_.count(child)) {
                    add(child, fresh[i]);
                    continue;
                }
                if (std::find(children.begin(), children.end(), child) == children.end())
                    attach(child, fresh[i]);
                map_stale_.insert(child);
            }
        }
        for (std::size_t i = 0; i < pid_stale.size(); ++i) {
            auto reply = take(xcb_get_property_reply(connection, pids[i], nullptr));
            if (const auto found = windows_.find(pid_stale[i]); found != windows_.end())
                found->second.pid = pid_of(reply.get());
        }
        if (client_lists) {
            clients_ = read_client_list(x_, client_lists->first, client_lists->second);
            std::unordered_set<xcb_window_t> listed;
            if (clients_)
                listed.insert(clients_->begin(), clients_->end());
            for (const xcb_window_t window : listed) {
                if (!client_set_.count(window))
                    text_stale_.insert(window);
            }
            std::erase_if(texts_, [&](const auto& entry) { return !listed.count(entry.first); });
            client_set_ = std::move(listed);
        }
        for (std::size_t i = 0; i < text_stale.size(); ++i) {
            // A window destroyed before this reading answers with nothing; one destroyed after it has its
            // DestroyNotify still to come.
            ClientTexts read = read_client_texts(x_, texts[i]);
            if (client_set_.count(text_stale[i]))
                texts_[text_stale[i]] = std::move(read);
        }
    }

    const XSession& x_;
    std::vector<xcb_window_t> roots_;
    std::unordered_map<xcb_window_t, Window> windows_;
    // Windows whose events have been asked for.
    std::unordered_set<xcb_window_t> selected_;
    // Known windows whose map state, children and pid are still to be read.
    std::unordered_set<xcb_window_t> fresh_;
    std::unordered_set<xcb_window_t> map_stale_;
    std::unordered_set<xcb_window_t> pid_stale_;
    std::unordered_set<xcb_window_t> text_stale_;
    bool clients_stale_ = true;
    std::optional<std::vector<xcb_window_t>> clients_;
    std::unordered_set<xcb_window_t> client_set_;
    std::unordered_map<xcb_window_t, ClientTexts> texts_;
};

// Shared by the watching thread and the source that asks it; the thread may outlive the source.
struct Watch {
    std::mutex mutex;
    std::condition_variable changed;
    // Set while the thread's connection is open; whoever uses it from outside the thread holds {mutex}.
    xcb_connection_t* connection = nullptr;
    xcb_window_t marker_window = 0;
    // The first reading is published.
    bool ready = false;
    // The thread has ended: the server could not be reached, went away or the source was closed.
    bool ended = false;
    bool closing = false;
    std::uint32_t sent = 0;
    std::uint32_t answered = 0;
    // A question ran out of time; until the thread catches up, questions get nothing at once.
    bool stuck = false;
    WatchedFacts facts;
};

void run_watch(const std::shared_ptr<Watch>& watch, const std::optional<std::string>& display) {
    const auto end = [&] {
        std::lock_guard lock(watch->mutex);
        watch->ended = true;
        watch->connection = nullptr;
        watch->changed.notify_all();
    };
    const std::shared_ptr<XSession> session = XSession::open(display);
    if (!session) {
        end();
        return;
    }
    WindowTree tree(*session);
    tree.start();
    {
        std::lock_guard lock(watch->mutex);
        if (watch->closing) {
            watch->ended = true;
            watch->changed.notify_all();
            return;
        }
        watch->connection = session->connection;
        watch->marker_window = tree.marker_window;
    }
    xcb_connection_t* connection = session->connection;
    try {
        for (;;) {
            tree.settle();
            if (xcb_connection_has_error(connection))
                break;
            WatchedFacts facts = tree.facts();
            {
                std::lock_guard lock(watch->mutex);
                watch->facts = std::move(facts);
                watch->answered = tree.seen_marker;
                watch->ready = true;
                watch->changed.notify_all();
            }
            auto event = take(xcb_wait_for_event(connection));
            while (event) {
                tree.handle(*event);
                event = take(xcb_poll_for_event(connection));
            }
        }
    } catch (...) {
        // A tree that could not be kept (out of memory, say): the next question starts a new watch.
    }
    end();
}

// The watch as a window source. A question sends a marker through the server to the watching thread's own
// window and waits until the thread has handled it: everything the server did before is then in the answer, so
// the answer is the one a fresh scan would give at that moment, for one round trip.
class X11WatchSource : public LinuxWindowSource {
public:
    X11WatchSource(ToolRunner& tools, std::chrono::milliseconds time_limit) : tools_(tools), time_limit_(time_limit) {
        // Connecting and the first reading happen while the engine starts, not at the first utterance.
        restart();
    }

    ~X11WatchSource() override {
        std::unique_lock lock(watch_->mutex);
        watch_->closing = true;
        if (!watch_->connection)
            return;
        // Ends every wait inside xcb at once, even on a server that has stopped answering.
        shutdown(xcb_get_file_descriptor(watch_->connection), SHUT_RDWR);
        watch_->changed.wait(lock, [&] { return watch_->ended; });
    }

    std::optional<std::vector<int>> visible_window_pids() override {
        if (!tools_.is_installed("xdotool"))
            return std::nullopt;
        auto facts = current();
        return facts ? std::optional(std::move(facts->pids)) : std::nullopt;
    }

    std::optional<std::vector<std::string>> window_classes() override {
        if (!tools_.is_installed("wmctrl"))
            return std::nullopt;
        auto facts = current();
        return facts ? std::move(facts->classes) : std::nullopt;
    }

private:
    void restart() {
        watch_ = std::make_shared<Watch>();
        const char* display = std::getenv("DISPLAY");
        std::thread(run_watch, watch_, display ? std::optional<std::string>(display) : std::nullopt).detach();
    }

    std::optional<WatchedFacts> current() {
        std::lock_guard guard(mutex_);
        bool ended = false;
        {
            const std::shared_ptr<Watch> previous = watch_;
            std::lock_guard lock(previous->mutex);
            ended = previous->ended;
        }
        // The server may be back, or another one started: a new connection finds out.
        if (ended)
            restart();
        Watch& watch = *watch_;
        std::unique_lock lock(watch.mutex);
        if (watch.stuck && (!watch.ready || watch.answered < watch.sent))
            return std::nullopt;
        watch.stuck = false;
        const auto deadline = std::chrono::steady_clock::now() + time_limit_;
        const auto answered = [&](const auto& condition) {
            if (watch.changed.wait_until(lock, deadline, [&] { return watch.ended || condition(); }))
                return !watch.ended;
            watch.stuck = true;
            return false;
        };
        if (!answered([&] { return watch.ready; }))
            return std::nullopt;
        const std::uint32_t marker = ++watch.sent;
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = watch.marker_window;
        message.type = XCB_ATOM_INTEGER;
        message.data.data32[0] = marker;
        xcb_send_event(watch.connection, 0, watch.marker_window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(watch.connection);
        if (!answered([&] { return watch.answered >= marker; }))
            return std::nullopt;
        return watch.facts;
    }

    ToolRunner& tools_;
    const std::chrono::milliseconds time_limit_;
    std::mutex mutex_;
    std::shared_ptr<Watch> watch_;
};

} // namespace

std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools) {
    return make_x11_window_source(tools, READING_TIME_LIMIT);
}

std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools, std::chrono::milliseconds time_limit) {
    return std::make_shared<X11WatchSource>(tools, time_limit);
}

std::shared_ptr<LinuxWindowSource> make_x11_scan_window_source(ToolRunner& tools) {
    return std::make_shared<X11ScanSource>(tools, READING_TIME_LIMIT);
}

} // namespace ozmi
