// The application tracker's Linux facts read straight from the X server. The rules are those of the tools the
// tracker would otherwise run (measured against them under Xvfb, with and without a window manager):
// - `xdotool search --onlyvisible --class ""` gives every viewable window of the tree, the root included,
//   whether or not it has a class; `getwindowpid` reads its _NET_WM_PID.
// - `wmctrl -x -l` walks _NET_CLIENT_LIST (or _WIN_CLIENT_LIST) and fails when the root has neither; its class
//   column is WM_CLASS with the separating NULs written as points, or "N/A".
// Requests go out in batches, one tree level at a time, so a scan costs a few round trips, not one per window.

#include "dictation/app_tracker.h"

#include "platform/os_name.h"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <xcb/xcb.h>

namespace ozmi {

namespace {

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> ReplyPtr<Reply> take(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

class X11WindowSource : public LinuxWindowSource {
public:
    explicit X11WindowSource(ToolRunner& tools) : tools_(tools) {}

    ~X11WindowSource() override {
        if (connection_)
            xcb_disconnect(connection_);
    }

    std::optional<std::vector<int>> visible_window_pids() override {
        std::lock_guard lock(mutex_);
        if (!tools_.is_installed("xdotool") || !connect())
            return std::nullopt;

        // The roots are viewable by definition.
        std::vector<xcb_window_t> roots;
        for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_)); it.rem; xcb_screen_next(&it))
            roots.push_back(it.data->root);
        return scan(connection_, roots);
    }

    std::optional<std::vector<std::string>> window_classes() override {
        std::lock_guard lock(mutex_);
        if (!tools_.is_installed("wmctrl") || !connect())
            return std::nullopt;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::optional<std::vector<xcb_window_t>> clients = client_list(root, net_client_list_);
        if (!clients)
            clients = client_list(root, win_client_list_);
        if (!clients)
            return std::nullopt;

        struct Cookies {
            xcb_get_property_cookie_t wm_class, machine, net_name, name;
        };
        std::vector<Cookies> cookies;
        for (const xcb_window_t window : *clients) {
            cookies.push_back({
                xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLASS, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                xcb_get_property(connection_, 0, window, XCB_ATOM_WM_CLIENT_MACHINE, XCB_GET_PROPERTY_TYPE_ANY, 0,
                                 4096),
                xcb_get_property(connection_, 0, window, net_wm_name_, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                xcb_get_property(connection_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
            });
        }
        std::vector<std::string> classes;
        for (const auto& window : cookies) {
            const auto wm_class = text_property(window.wm_class);
            const auto machine = text_property(window.machine);
            auto title = text_property(window.net_name);
            if (!title)
                title = text_property(window.name);
            else
                std::free(xcb_get_property_reply(connection_, window.name, nullptr));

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

private:
    // The viewable children of {parents}. A window that has gone away meanwhile answers with an error, which only
    // drops it.
    static std::vector<xcb_window_t> viewable_children(xcb_connection_t* connection,
                                                       const std::vector<xcb_window_t>& parents) {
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

    std::vector<int> window_pids(xcb_connection_t* connection, const std::vector<xcb_window_t>& windows) const {
        std::vector<xcb_get_property_cookie_t> properties;
        for (const xcb_window_t window : windows)
            properties.push_back(xcb_get_property(connection, 0, window, net_wm_pid_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
        std::vector<int> pids;
        for (const auto cookie : properties) {
            auto reply = take(xcb_get_property_reply(connection, cookie, nullptr));
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4)
                pids.push_back(
                    static_cast<int>(*static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()))));
        }
        return pids;
    }

    // The pids of {windows}, which are viewable, and of every viewable window below them, a tree level at a time.
    std::vector<int> scan(xcb_connection_t* connection, std::vector<xcb_window_t> level) const {
        std::vector<int> pids;
        while (!level.empty()) {
            const std::vector<int> found = window_pids(connection, level);
            pids.insert(pids.end(), found.begin(), found.end());
            // Only a viewable window can have viewable children.
            level = viewable_children(connection, level);
        }
        return pids;
    }

    bool connect() {
        if (connection_ && !xcb_connection_has_error(connection_))
            return true;
        if (connection_)
            xcb_disconnect(connection_);
        connection_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection_))
            return false;
        net_wm_pid_ = intern("_NET_WM_PID");
        net_wm_name_ = intern("_NET_WM_NAME");
        net_client_list_ = intern("_NET_CLIENT_LIST");
        win_client_list_ = intern("_WIN_CLIENT_LIST");
        return true;
    }

    xcb_atom_t intern(std::string_view name) {
        auto reply = take(xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
            nullptr));
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }

    std::optional<std::vector<xcb_window_t>> client_list(xcb_window_t root, xcb_atom_t property) {
        auto reply = take(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root, property, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
        if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32)
            return std::nullopt;
        const auto* first = static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
        return std::vector<xcb_window_t>(first, first + xcb_get_property_value_length(reply.get()) / 4);
    }

    std::optional<std::string> text_property(xcb_get_property_cookie_t cookie) {
        auto reply = take(xcb_get_property_reply(connection_, cookie, nullptr));
        if (!reply || reply->type == XCB_ATOM_NONE || reply->format != 8)
            return std::nullopt;
        const auto* first = static_cast<const char*>(xcb_get_property_value(reply.get()));
        return std::string(first, first + xcb_get_property_value_length(reply.get()));
    }

    ToolRunner& tools_;
    std::mutex mutex_;
    xcb_connection_t* connection_ = nullptr;
    xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name_ = XCB_ATOM_NONE;
    xcb_atom_t net_client_list_ = XCB_ATOM_NONE;
    xcb_atom_t win_client_list_ = XCB_ATOM_NONE;
};

} // namespace

std::shared_ptr<LinuxWindowSource> make_x11_window_source(ToolRunner& tools) {
    return std::make_shared<X11WindowSource>(tools);
}

AppTracker::AppTracker()
    : AppTracker(current_os_name(), Facilities{&system_process_table(), &system_tool_runner(),
                                               make_x11_window_source(system_tool_runner()), nullptr}) {}

} // namespace ozmi
