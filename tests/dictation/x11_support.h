#pragma once

#include "support/test_support.h"
#include "support/xcb_atom.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace ozmi::test {

// Windows made straight on the X server, with exactly the properties a case needs.
class TestWindows {
public:
    struct Shape {
        std::optional<unsigned> pid;
        // The raw WM_CLASS bytes ("instance\0Class\0"); none for a window without the property.
        std::optional<std::string> wm_class;
        bool mapped = true;
        bool override_redirect = false;
        // Index of an earlier window to nest this one in; none for a top-level window.
        std::optional<std::size_t> parent;
    };

    TestWindows() : connection_(xcb_connect(nullptr, nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    }
    ~TestWindows() { xcb_disconnect(connection_); }
    TestWindows(const TestWindows&) = delete;
    TestWindows& operator=(const TestWindows&) = delete;

    bool ok() const { return !xcb_connection_has_error(connection_); }

    xcb_window_t add(const Shape& shape) {
        const xcb_window_t window = xcb_generate_id(connection_);
        const xcb_window_t parent = shape.parent ? windows_.at(*shape.parent) : screen_->root;
        const std::uint32_t values[] = {screen_->white_pixel, shape.override_redirect ? 1u : 0u};
        const auto offset = static_cast<std::int16_t>(20 + 15 * (windows_.size() % 30));
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, parent, offset, offset, 120, 80, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (shape.pid)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                                1, &*shape.pid);
        if (shape.wm_class)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(shape.wm_class->size()), shape.wm_class->data());
        if (shape.mapped)
            xcb_map_window(connection_, window);
        windows_.push_back(window);
        return window;
    }

    void destroy(std::size_t index) {
        xcb_destroy_window(connection_, windows_.at(index));
        xcb_flush(connection_);
    }

    void map(std::size_t index, bool mapped) {
        if (mapped)
            xcb_map_window(connection_, windows_.at(index));
        else
            xcb_unmap_window(connection_, windows_.at(index));
        xcb_flush(connection_);
    }

    // Into window {parent}, or back to the root when none.
    void reparent(std::size_t index, std::optional<std::size_t> parent) {
        xcb_reparent_window(connection_, windows_.at(index), parent ? windows_.at(*parent) : screen_->root, 10, 10);
        xcb_flush(connection_);
    }

    // Sets the 8-bit text property {name} (WM_CLASS, WM_NAME, _NET_WM_NAME, ...) of a window; none deletes it.
    void set_text(std::size_t index, const char* name, const std::optional<std::string>& value) {
        const xcb_atom_t property = atom(name);
        if (value)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, windows_.at(index), property, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(value->size()), value->data());
        else
            xcb_delete_property(connection_, windows_.at(index), property);
        xcb_flush(connection_);
    }

    void set_pid(std::size_t index, std::optional<unsigned> pid) {
        if (pid)
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, windows_.at(index), atom("_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &*pid);
        else
            xcb_delete_property(connection_, windows_.at(index), atom("_NET_WM_PID"));
        xcb_flush(connection_);
    }

    // Waits until the server has done everything asked so far, and the window manager has had time to frame
    // the new windows.
    void settle() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

private:
    xcb_atom_t atom(const char* name) { return test::intern_atom(connection_, name); }

    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    std::vector<xcb_window_t> windows_;
};

} // namespace ozmi::test
