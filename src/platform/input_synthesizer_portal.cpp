// Typing through the desktop portal's remote-desktop interface, where the compositor lets no client type
// directly (GNOME, KDE). One session for the whole run: CreateSession, SelectDevices (the keyboard, kept until
// the user revokes it), Start; then NotifyKeyboardKeysym for every press and release.

#include "platform/input_synthesizer_portal.h"

#include "platform/portal_client.h"
#include "base/text.h"
#include "base/os.h"

#include <QDBusObjectPath>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ozmi {

namespace {

const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");

// A bit in the portal's device mask, used both to ask for the keyboard in SelectDevices and to
// test what Start granted.
constexpr unsigned DEVICE_KEYBOARD = 1;
constexpr unsigned PERSIST_UNTIL_REVOKED = 2;
constexpr unsigned KEY_RELEASED = 0;
constexpr unsigned KEY_PRESSED = 1;
// Creating the session and choosing its devices need no answer from the user.
constexpr std::chrono::seconds SETUP_WAIT{10};



// Names are tried first, then a single character, counted in code points and not bytes: "c" gives
// 0x63, and a two-byte "é" is still one key. An unknown word such as "foo" decodes to three code
// points and throws, as does an empty key.
std::uint32_t keysym_of_key(std::string_view key) {
    if (const auto named = keysym_of_named_key(key))
        return *named;
    const std::u32string code_points = decode_utf8(key);
    if (code_points.size() != 1)
        throw InputError("no such key: \"" + std::string(key) + "\"");
    return keysym_for_code_point(code_points.front());
}

class PortalInputSynthesizer final : public InputSynthesizer {
public:
    // The thread starts in the initializer list and uses the mutex, the state and the client at
    // once, so setup_ has to stay the last member declared.
    explicit PortalInputSynthesizer(PortalTypingParts parts)
        : parts_(std::move(parts)), client_(parts_.bus_address), setup_([this] { start_session(); }) {}

    ~PortalInputSynthesizer() override {
        // Closing comes before the join because the set-up thread may be waiting for the dialog,
        // for up to PERMISSION_WAIT; the close ends that wait. After the join the state can no
        // longer change, and session_ holds a handle only if it is started.
        client_.close();
        setup_.join();
        if (ready())
            client_.close_session(session_);
    }

    void press_key(std::string_view key) override {
        // Resolved before the wait, so that a wrong key name fails at once instead of after the
        // user has answered the dialog.
        const std::uint32_t keysym = keysym_of_key(key);
        if (!wait_until_started())
            return;
        tap(keysym);
    }

    void key_combination(const std::vector<std::string>& keys) override {
        // Every key is resolved before the first one is pressed: {"ctrl", "foo"} throws with
        // nothing sent, rather than leaving Ctrl held down. {"ctrl", "c"} sends Ctrl down, c down,
        // c up, Ctrl up.
        std::vector<std::uint32_t> keysyms;
        for (const std::string& key : keys)
            keysyms.push_back(keysym_of_key(key));
        if (!wait_until_started())
            return;
        for (const std::uint32_t keysym : keysyms)
            notify(keysym, KEY_PRESSED);
        for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
            notify(*it, KEY_RELEASED);
    }

    void type_typeable_text(std::u32string_view code_points) override {
        // Empty text returns before the wait, so it neither blocks on the dialog nor uses up the
        // one report of a refusal.
        if (code_points.empty() || !wait_until_started())
            return;
        for (const char32_t code_point : code_points)
            tap(keysym_for_code_point(code_point));
    }

    // Throws whatever the state of the session, without waiting for it and without touching told_.
    void scroll_wheel(int) override {
        throw InputError("scrolling needs the pointer, and Ozmi asks the desktop for the keyboard alone");
    }

    std::vector<std::string> held_modifiers() override { return {}; }

private:
    // Only starting is ever left; the other three are final. Refused means the user withheld the
    // keyboard, failed means the portal did not deliver, and the two lead to different messages.
    enum class State { starting, started, refused, failed };

    // Runs on setup_, so the token callbacks are called on that thread and not on the caller's.
    // Each return, and a PortalError, goes through finish; a path that skipped it would leave
    // actions waiting until answer_wait runs out.
    void start_session() {
        try {
            const PortalResponse created = client_.create_session(REMOTE_DESKTOP, SETUP_WAIT);
            if (created.code != PortalResponse::SUCCESS)
                return finish(State::failed, "the desktop would not open a typing session");
            const QString session = session_handle_of(created);

            QVariantMap devices{{QStringLiteral("types"), DEVICE_KEYBOARD},
                                {QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED}};
            if (parts_.tokens.load)
                if (const std::string token = parts_.tokens.load(); !token.empty())
                    devices.insert(QStringLiteral("restore_token"), QString::fromStdString(token));
            // The number after the argument list is the position of the options map in it, counted
            // from 0: 1 here, 2 for Start, which has a string in between.
            const PortalResponse selected = client_.request(REMOTE_DESKTOP, QStringLiteral("SelectDevices"),
                                                            {QVariant::fromValue(QDBusObjectPath(session)), devices},
                                                            1, SETUP_WAIT);
            if (selected.code != PortalResponse::SUCCESS)
                return finish(State::failed, "the desktop would not give a typing session the keyboard");

            // The desktop's dialog, unless the token restores the permission given before.
            const PortalResponse started = client_.request(
                REMOTE_DESKTOP, QStringLiteral("Start"),
                {QVariant::fromValue(QDBusObjectPath(session)), QString(), QVariantMap{}}, 2, PERMISSION_WAIT);
            if (started.code == PortalResponse::CANCELLED)
                return finish(State::refused, "the keyboard was not allowed in the desktop's dialog");
            if (started.code != PortalResponse::SUCCESS)
                return finish(State::failed, "the desktop ended its dialog without allowing the keyboard");
            // A mask test, since the reply may name several devices: 3 & 1 is 1 and passes, 2 & 1
            // is 0 and counts as refused. A reply without "devices" reads as 0 and is refused too.
            if ((started.results.value(QStringLiteral("devices")).toUInt() & DEVICE_KEYBOARD) == 0)
                return finish(State::refused, "the keyboard was left out in the desktop's dialog");
            // Each token restores once: the one for the next start replaces it.
            const QString token = started.results.value(QStringLiteral("restore_token")).toString();
            // When the reply carries no token, save is not called and whatever is stored stays as
            // it was.
            if (!token.isEmpty() && parts_.tokens.save)
                parts_.tokens.save(token.toStdString());
            // Has to precede finish: the mutex taken there is what makes the handle visible to a
            // thread that then sees started.
            session_ = session;
            finish(State::started, {});
        } catch (const PortalError& error) {
            finish(State::failed, error.what());
        }
    }

    void finish(State state, const std::string& reason) {
        {
            // State and reason change under one lock, so a woken action never reads a new state
            // with an old reason. The lock is released before the notification, so that waiters
            // need not block on it again.
            std::lock_guard lock(mutex_);
            state_ = state;
            reason_ = reason;
        }
        changed_.notify_all();
    }

    bool ready() {
        std::lock_guard lock(mutex_);
        return state_ == State::started;
    }

    // True once typing may go ahead. A refusal or failure throws the first time and is false from then on.
    bool wait_until_started() {
        std::unique_lock lock(mutex_);
        // Returns at once when the outcome is already known. Running out of time leaves told_
        // alone, so each later action waits afresh and can still succeed once the dialog is
        // answered.
        if (!changed_.wait_for(lock, parts_.answer_wait, [&] { return state_ != State::starting; }))
            throw InputError("the desktop has not yet answered whether Ozmi may type: answer its dialog");
        if (state_ == State::started)
            return true;
        // Still under mutex_, so of two actions arriving together after a refusal only one gets
        // the exception; the other gets false and does nothing.
        if (std::exchange(told_, true))
            return false;
        if (state_ == State::refused)
            throw InputError("Ozmi cannot type: " + reason_ +
                             ". Dictation is still stored; to type, start Ozmi again and allow the keyboard.");
        throw InputError("Ozmi cannot type through the desktop portal: " + reason_ + ". Dictation is still stored.");
    }

    void tap(std::uint32_t keysym) {
        notify(keysym, KEY_PRESSED);
        notify(keysym, KEY_RELEASED);
    }

    void notify(std::uint32_t keysym, unsigned state) {
        try {
            // The portal takes the keysym as a signed 32-bit number, hence the cast; Unicode
            // keysyms fit, the euro sign being 0x010020AC. The state stays unsigned, as the D-Bus
            // signature needs.
            client_.call(REMOTE_DESKTOP, QStringLiteral("NotifyKeyboardKeysym"),
                         {QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap{}, static_cast<int>(keysym),
                          state});
        } catch (const PortalError& error) {
            // Callers of the interface expect InputError, so the portal's own exception type does
            // not leave this class through an action.
            throw InputError(error.what());
        }
    }

    // The user may take a while over the dialog; closing ends the wait at once.
    static constexpr std::chrono::minutes PERMISSION_WAIT{10};

    // Declared before client_, which is built from its bus_address.
    PortalTypingParts parts_;
    PortalClient client_;
    std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::starting;
    std::string reason_;
    // Set by the first action that reports a refusal or failure; guarded by mutex_ like state_ and
    // reason_.
    bool told_ = false;
    // Written by the setting-up thread before it reports started; read only after.
    QString session_;
    std::thread setup_;
};

} // namespace

// Asks through a client of its own that lives only for this call; no typing session is created, so
// no dialog shows.
bool remote_desktop_portal_offered(const std::string& bus_address) {
    PortalClient client(bus_address);
    return client.offers(REMOTE_DESKTOP);
}

std::unique_ptr<InputSynthesizer> make_portal_input_synthesizer(PortalTypingParts parts) {
    return std::make_unique<PortalInputSynthesizer>(std::move(parts));
}

std::unique_ptr<InputSynthesizer> make_session_portal_input_synthesizer(const EnvironmentLookup& environment,
                                                                       RestoreTokenStore tokens) {
    // Wayland is checked first, so that other sessions are not asked about the portal over the
    // bus.
    if (!desktop_session(environment).wayland || !remote_desktop_portal_offered())
        return nullptr;
    // bus_address stays empty, so the session uses the same bus that was just asked, and
    // answer_wait keeps its two minutes.
    PortalTypingParts parts;
    parts.tokens = std::move(tokens);
    return make_portal_input_synthesizer(std::move(parts));
}

} // namespace ozmi
