// The clipboard of an X11 session: xclip for both selections, and the X server's own word on who owns PRIMARY.
//
// PRIMARY belongs to whichever program selected text last, which may be minutes ago and in another window: a
// password selected in a terminal stays there while the user works elsewhere. The selection is therefore read only
// when its owner is the program whose window has the keyboard focus.
//
// "The same program" is the same X client, told by the resource base of the two windows. The server hands each
// connection a range of resource ids (base | 0..resource_id_mask) and every window a client creates lies in it, so
// `window & ~mask` names the connection whether the window is a top-level, a child of one, or the unmapped window a
// toolkit keeps for the selection. Window properties would not do: the selection's window carries no
// _NET_WM_PID or WM_CLIENT_LEADER, and both are only what the client says of itself.

#include "platform/clipboard.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <xcb/xcb.h>
// xcb_poll_for_reply: a reply waited for with a deadline, which xcb_wait_for_reply cannot do.
#include <xcb/xcbext.h>

namespace ozmi {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Like the clipboard tool's own: a server that another client has grabbed answers nobody.
constexpr auto OWNER_TIME_LIMIT = 5s;

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

// A connection of its own for each look: the speak command is rare, and a connection left behind by a reply that
// never came is gone with it.
class XLook {
public:
    XLook() : connection_(xcb_connect(nullptr, nullptr)), deadline_(Clock::now() + OWNER_TIME_LIMIT) {
        if (xcb_connection_has_error(connection_))
            throw ClipboardError("cannot reach the X server to learn who owns the selection");
    }
    ~XLook() { xcb_disconnect(connection_); }
    XLook(const XLook&) = delete;
    XLook& operator=(const XLook&) = delete;

    xcb_connection_t* connection() const { return connection_; }
    const xcb_setup_t* setup() const { return xcb_get_setup(connection_); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(setup()).data->root; }

    // The reply to {sequence}, waited for up to the look's deadline; none for an error. Throws ClipboardError when
    // the server has not answered by then.
    template <typename Reply> ReplyPtr<Reply> reply(unsigned int sequence) {
        xcb_flush(connection_);
        for (;;) {
            void* reply = nullptr;
            xcb_generic_error_t* error = nullptr;
            if (xcb_poll_for_reply(connection_, sequence, &reply, &error)) {
                std::free(error);
                return ReplyPtr<Reply>(static_cast<Reply*>(reply), &std::free);
            }
            if (xcb_connection_has_error(connection_))
                throw ClipboardError("the X server closed the connection while asked who owns the selection");
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left <= 0ms)
                throw ClipboardError("the X server did not say within " +
                                     std::to_string(OWNER_TIME_LIMIT.count()) + " s who owns the selection");
            pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    xcb_window_t primary_owner() {
        const auto owner =
            reply<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(connection_, XCB_ATOM_PRIMARY).sequence);
        return owner ? owner->owner : xcb_window_t{XCB_NONE};
    }

    // The window with the keyboard focus. When the focus follows the pointer (PointerRoot) or is nowhere, the window
    // manager's active window stands in: that is the window the user looks at.
    xcb_window_t focused_window() {
        const auto focus = reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_).sequence);
        if (focus && focus->focus != XCB_NONE && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT)
            return focus->focus;
        static constexpr std::string_view name = "_NET_ACTIVE_WINDOW";
        const auto atom = reply<xcb_intern_atom_reply_t>(
            xcb_intern_atom(connection_, 1, static_cast<std::uint16_t>(name.size()), name.data()).sequence);
        if (!atom || atom->atom == XCB_ATOM_NONE)
            return XCB_NONE;
        const auto active = reply<xcb_get_property_reply_t>(
            xcb_get_property(connection_, 0, root(), atom->atom, XCB_ATOM_WINDOW, 0, 1).sequence);
        if (!active || active->format != 32 || xcb_get_property_value_length(active.get()) < 4)
            return XCB_NONE;
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(active.get()));
    }

    // The X client that made {window}: see the top of the file.
    std::uint32_t client_of(xcb_window_t window) const { return window & ~setup()->resource_id_mask; }

private:
    xcb_connection_t* const connection_;
    const Clock::time_point deadline_;
};

class X11Clipboard : public Clipboard {
public:
    explicit X11Clipboard(ToolRunner& runner) : xclip_(make_xclip_clipboard(runner)) {}

    std::string get_text() override { return xclip_->get_text(); }
    void set_text(const std::string& text) override { xclip_->set_text(text); }

    // Empty, as for nothing selected, unless the focused window's program owns PRIMARY, before the text is asked
    // for and still after it came: a selection another program took meanwhile is not read out either.
    std::optional<std::string> get_primary_selection() override {
        XLook look;
        const xcb_window_t owner = look.primary_owner();
        const xcb_window_t focused = look.focused_window();
        // The root window and windows of no client (ids below the first client's range) are nobody's program.
        if (owner == XCB_NONE || focused == XCB_NONE || focused == look.root() ||
            look.client_of(owner) != look.client_of(focused) || look.client_of(owner) == 0)
            return std::string();
        std::optional<std::string> text = xclip_->get_primary_selection();
        if (look.primary_owner() != owner)
            return std::string();
        return text;
    }

private:
    std::unique_ptr<Clipboard> xclip_;
};

} // namespace

std::unique_ptr<Clipboard> make_x11_clipboard(ToolRunner& runner) {
    return std::make_unique<X11Clipboard>(runner);
}

} // namespace ozmi
