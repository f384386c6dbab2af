// The user's clicks and key presses on X11, from the raw events of the XInput extension on the root window,
// which the server sends to any client that asks, whichever window has the focus and whatever grabs are on.
//
// Ozmi's own keys come through XTest and reach these events like anybody's. They are not told apart by their
// device: every XTest client shares the server's one XTEST device, and an on-screen keyboard or a helper script
// of the user's types through it as well. They are told apart by when they come: the engine takes its mark once
// its keys are delivered (InputSynthesizer::wait_until_delivered) and compares it with one taken before it types
// anything again, and in between Ozmi sends nothing that would keep the sentence going (a voice command ends
// it anyway). A press the watcher counts in that span is someone else's.

#include "platform/user_input.h"

#include "base/logger.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace ozmi {

namespace {

// Which key codes are modifiers, and which of those are Ctrl and Alt, as the server maps them.
struct ModifierCodes {
    std::bitset<256> any, control, alt;
};

ModifierCodes modifier_codes(Display* display) {
    ModifierCodes codes;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map)
        return codes;
    for (int row = 0; row < 8; ++row) {
        for (int i = 0; i < map->max_keypermod; ++i) {
            const KeyCode code = map->modifiermap[row * map->max_keypermod + i];
            if (code == 0)
                continue;
            codes.any.set(code);
            if (row == ControlMapIndex)
                codes.control.set(code);
            else if (row == Mod1MapIndex)
                codes.alt.set(code);
        }
    }
    XFreeModifiermap(map);
    return codes;
}

// Buttons 4 to 7 are the wheel's, up, down, left and right.
bool is_wheel(int button) {
    return button >= 4 && button <= 7;
}

class X11UserInputWatcher final : public UserInputWatcher {
public:
    // Takes an open connection whose server offers XInput 2.
    X11UserInputWatcher(Display* display, int xinput_opcode) : display_(display), xinput_opcode_(xinput_opcode) {
        // Xlib's handler for a lost connection is the toolkit's, which ends the process from whichever thread
        // meets the loss: this thread must not be that one, and looks at the socket itself before reading it
        // (peer_closed). Should it meet the loss all the same, it keeps running, and the toolkit ends the program
        // on the GUI thread.
        XSetIOErrorExitHandler(display_, mark_lost, this);
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawKeyPress);
        XISetMask(bits, XI_RawKeyRelease);
        XISetMask(bits, XI_RawButtonPress);
        // The master devices only: a press then arrives once, not once for the slave and again for its master.
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        reader_ = std::thread([this] { read_until_stopped(); });
    }

    ~X11UserInputWatcher() override {
        const std::uint64_t one = 1;
        if (write(wake_, &one, sizeof one) != sizeof one)
            get_logger().log("Could not wake the input watcher's thread.", "WARNING");
        reader_.join();
        close(wake_);
        XCloseDisplay(display_);
    }

    X11UserInputWatcher(const X11UserInputWatcher&) = delete;
    X11UserInputWatcher& operator=(const X11UserInputWatcher&) = delete;

    std::optional<std::uint64_t> mark() override {
        std::lock_guard lock(mutex_);
        if (lost_ || peer_closed())
            return std::nullopt;
        // Every event the server sent before its reply is queued by the time XSync returns, and so is every press
        // the server handled before this request.
        XSync(display_, False);
        count_queued();
        if (lost_)
            return std::nullopt;
        return presses_;
    }

private:
    // The server has gone when its end of the socket is closed: nothing left to read and no more to come.
    bool peer_closed() {
        char byte = 0;
        const ssize_t peeked = recv(ConnectionNumber(display_), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            lost_ = true;
        return lost_;
    }

    static void mark_lost(Display*, void* self) { static_cast<X11UserInputWatcher*>(self)->lost_ = true; }

    // Reads the events as they come, so that the server never has to hold them for hours without dictation.
    void read_until_stopped() {
        for (;;) {
            pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0)
                continue;
            if (fds[1].revents != 0)
                return;
            std::lock_guard lock(mutex_);
            if (lost_ || peer_closed())
                return;
            XEventsQueued(display_, QueuedAfterReading);
            count_queued();
            if (lost_)
                return;
        }
    }

    void count_queued() {
        while (!lost_ && XEventsQueued(display_, QueuedAlready) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            XGenericEventCookie& cookie = event.xcookie;
            if (cookie.type != GenericEvent || cookie.extension != xinput_opcode_ || !XGetEventData(display_, &cookie))
                continue;
            const int detail = static_cast<XIRawEvent*>(cookie.data)->detail;
            if (cookie.evtype == XI_RawKeyPress && detail >= 0 && detail < 256)
                count_key(static_cast<std::size_t>(detail));
            else if (cookie.evtype == XI_RawKeyRelease && detail >= 0 && detail < 256)
                held_.reset(static_cast<std::size_t>(detail));
            else if (cookie.evtype == XI_RawButtonPress && !is_wheel(detail))
                ++presses_;
            XFreeEventData(display_, &cookie);
        }
    }

    // A modifier on its own moves no caret, and neither does a chord of Ctrl and Alt together: those are the
    // desktop's shortcuts and Ozmi's own (Ctrl+Alt+S stops and starts listening, which leaves the sentence
    // going). Ozmi's Shift for capitals is a modifier too.
    void count_key(std::size_t code) {
        held_.set(code);
        if (modifiers_.any[code])
            return;
        if ((held_ & modifiers_.control).any() && (held_ & modifiers_.alt).any())
            return;
        ++presses_;
    }

    Display* const display_;
    const int xinput_opcode_;
    // Read once: the desktop seldom moves its modifiers, and Ozmi's own changes of the map leave them alone.
    const ModifierCodes modifiers_ = modifier_codes(display_);
    std::bitset<256> held_;
    const int wake_ = eventfd(0, EFD_CLOEXEC);
    std::mutex mutex_;
    std::uint64_t presses_ = 0;
    std::atomic<bool> lost_{false};
    std::thread reader_;
};

} // namespace

std::unique_ptr<UserInputWatcher> make_x11_user_input_watcher() {
    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    int opcode = 0, event_base = 0, error_base = 0;
    // Raw events come with version 2.0; from 2.1 on they come whatever grabs are active.
    int major = 2, minor = 1;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base) ||
        XIQueryVersion(display, &major, &minor) != Success) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::make_unique<X11UserInputWatcher>(display, opcode);
}

} // namespace ozmi
