#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <cstdint>
#include <cstdlib>
#include <xcb/xcb.h>

namespace ozmi::test {

// Counts the keyboard-mapping changes on the display as a window manager sees them: MappingNotify events on a
// plain core connection, which is what makes such a client grab all its keys again. The server sends one such
// such event or more for each change (two for a change through the keyboard extension, one for a core one, on
// Xvfb), so the watch first makes one change of its own through the keyboard extension, as Ozmi makes them,
// that changes nothing (the lowest key written back as it is), to learn how many events one change brings.
class MappingWatch {
public:
    MappingWatch() : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        auto* mapping = xcb_get_keyboard_mapping_reply(
            connection_,
            xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                     static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
            nullptr);
        if (mapping == nullptr)
            return;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
        const int width = mapping->keysyms_per_keycode;
        for (int code = setup->min_keycode; code <= setup->max_keycode; ++code) {
            bool empty = true;
            for (int i = 0; i < width; ++i)
                empty = empty && syms[(code - setup->min_keycode) * width + i] == 0;
            if (empty)
                ++spare_keys_;
        }
        std::free(mapping);
        Display* display = XOpenDisplay(nullptr);
        if (display != nullptr) {
            if (XkbDescPtr keyboard = XkbGetMap(display, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
                XkbMapChangesRec changes{};
                changes.changed = XkbKeySymsMask;
                changes.first_key_sym = setup->min_keycode;
                changes.num_key_syms = 1;
                XkbChangeMap(display, keyboard, &changes);
                XSync(display, False);
                XkbFreeKeyboard(keyboard, 0, True);
            }
            per_change_ = count_events();
        }
        if (display != nullptr)
            XCloseDisplay(display);
    }
    ~MappingWatch() { xcb_disconnect(connection_); }
    MappingWatch(const MappingWatch&) = delete;
    MappingWatch& operator=(const MappingWatch&) = delete;

    // The MappingNotify events that one change brings.
    int events_per_change() const { return per_change_; }

    // The changes made since the last call (or since the watch began). Every change that other clients' requests
    // have made by now is counted: the server queues the events before it answers this connection's round trip.
    int changes() {
        const int events = count_events();
        return per_change_ > 0 ? events / per_change_ : events;
    }

    // The keys that held nothing when the watch began.
    int spare_keys() const { return spare_keys_; }

private:
    int count_events() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        int events = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY &&
                reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD)
                ++events;
            std::free(event);
        }
        return events;
    }

    xcb_connection_t* connection_;
    int spare_keys_ = 0;
    int per_change_ = 0;
};

} // namespace ozmi::test
