// Global hotkeys where the compositor grabs no keys for clients: the desktop portal's GlobalShortcuts. One
// session; BindShortcuts once with every chord (a session binds once); Activated runs the chord's action.

#include "platform/global_hotkeys_portal.h"

#include "platform/portal_client.h"
#include "platform/instance_control.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QObject>

#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ozmi {

namespace {

// Every connect, disconnect, session and bind request below names this one interface; ACTIVATED is
// the single signal listened for.
const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString ACTIVATED = QStringLiteral("Activated");
// SLOT() makes a string that Qt looks up at run time, so it must be kept in step with
// ActivationSink::on_activated: after renaming the slot this still compiles, but the connection
// fails.
const char* const ACTIVATED_SLOT = SLOT(on_activated(QDBusMessage));

constexpr std::chrono::seconds SETUP_WAIT{10};
// The desktop may show the user a dialog to confirm or change the chords.
constexpr std::chrono::minutes DIALOG_WAIT{10};

// One element of BindShortcuts' a(sa{sv}).
struct PortalShortcut {
    // Sent with the binding and returned in Activated, where activated() uses it to find the
    // action again.
    QString id;
    QVariantMap properties;
};

} // namespace
} // namespace ozmi

// The macro specialises a Qt template, so it must stand at global scope; that is why the
// namespaces are closed and reopened around it.
Q_DECLARE_METATYPE(ozmi::PortalShortcut)

namespace ozmi {
namespace {

// The order of the fields is the wire format: the string first, then the map, inside one
// structure, gives (sa{sv}). Swapping them would change the signature the portal receives.
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

// Registration with Qt D-Bus needs both directions, so this reader exists although shortcuts are
// only sent here. It must read the fields in the order they are written.
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

// The list needs its own registration, since BindShortcuts carries a QList in a QVariant. Each
// PortalGlobalHotkeys calls this from its constructor; the once_flag makes repeats harmless.
void register_types() {
    static std::once_flag once;
    std::call_once(once, [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
    });
}

// Ozmi's chords carry the names of the commands that do the same from the command line, and say what they do.
struct Named {
    std::string id;
    std::string description;
};

// Only Ctrl+Alt without Shift, plus s, m or x in either case, maps to a command. Anything else
// gets an id made from its text: "Ctrl+Alt+K" becomes "ctrl-alt-k".
Named name_of(const KeyCombination& combination) {
    const auto command = [&]() -> std::optional<InstanceCommand> {
        if (!combination.ctrl || !combination.alt || combination.shift)
            return std::nullopt;
        switch (std::tolower(static_cast<unsigned char>(combination.key))) {
        case 's':
            return InstanceCommand::toggle_listening;
        case 'm':
            return InstanceCommand::toggle_window;
        case 'x':
            return InstanceCommand::quit;
        default:
            return std::nullopt;
        }
    }();
    if (!command) {
        std::string id = combination.text();
        for (char& c : id)
            c = c == '+' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return {id, "Ozmi: " + combination.text()};
    }
    // A command added to the switch above needs a row here too, because at() throws
    // std::out_of_range for a missing one.
    static const std::map<InstanceCommand, std::string> descriptions = {
        {InstanceCommand::toggle_listening, "Ozmi: start or stop listening"},
        {InstanceCommand::toggle_window, "Ozmi: hide or show the window"},
        {InstanceCommand::quit, "Ozmi: quit"},
    };
    // The id is the command-line option without its first two characters.
    return {std::string(instance_command_info(*command).option).substr(2), descriptions.at(*command)};
}

// The trigger in the portal's own shortcut syntax: "CTRL+ALT+s".
QString trigger_of(const KeyCombination& combination) {
    QString trigger;
    if (combination.ctrl)
        trigger += QStringLiteral("CTRL+");
    if (combination.alt)
        trigger += QStringLiteral("ALT+");
    if (combination.shift)
        trigger += QStringLiteral("SHIFT+");
    trigger += QChar::fromLatin1(static_cast<char>(std::tolower(static_cast<unsigned char>(combination.key))));
    return trigger;
}

// Receives the Activated signals on the GUI thread.
class ActivationSink final : public QObject {
    Q_OBJECT

public:
    std::function<void(const QString& session, const QString& id)> on_activation;

public Q_SLOTS:
    // The whole message: the slot with the signal's own argument types would not connect here (measured).
    void on_activated(const QDBusMessage& message) {
        // The first argument is the session's object path, the second the shortcut id. The size
        // check keeps a shorter message from being indexed past its end.
        const QVariantList arguments = message.arguments();
        if (on_activation && arguments.size() >= 2)
            on_activation(arguments[0].value<QDBusObjectPath>().path(), arguments[1].toString());
    }
};

// Work is split over two threads. The GUI thread alone touches hotkeys_ and bind_pending_; binder_
// makes the slow portal requests with its own copies of the shortcuts. Only session_ is written by
// one thread and read by the other, under mutex_.
class PortalGlobalHotkeys final : public GlobalHotkeys {
public:
    explicit PortalGlobalHotkeys(PortalHotkeyParts parts)
        : parts_(std::move(parts)), client_(parts_.bus_address) {
        register_types();
        sink_.on_activation = [this](const QString& session, const QString& id) { activated(session, id); };
        client_.connect_signal(GLOBAL_SHORTCUTS, ACTIVATED, &sink_, ACTIVATED_SLOT);
    }

    // The removal joins binder_ first, so no thread still uses the members when they are
    // destroyed; destroying a std::thread that is still joinable would end the program.
    ~PortalGlobalHotkeys() override {
        remove_all_hotkeys();
        client_.disconnect_signal(GLOBAL_SHORTCUTS, ACTIVATED, &sink_, ACTIVATED_SLOT);
    }

    // Nothing is sent yet. The first call in a turn of the event loop queues start_binding(), and
    // later calls only append: three hotkeys added in a row lead to one queued call that binds all
    // three.
    void add_hotkey(const KeyCombination& combination, std::function<void()> action) override {
        const Named named = name_of(combination);
        hotkeys_.push_back({QString::fromStdString(named.id), named.description, trigger_of(combination),
                            std::move(action)});
        if (!bind_pending_) {
            bind_pending_ = true;
            QMetaObject::invokeMethod(&sink_, [this] { start_binding(); }, Qt::QueuedConnection);
        }
    }

    void remove_all_hotkeys() override {
        hotkeys_.clear();
        // A start_binding() that is already queued cannot be recalled; lowering the flag makes it
        // return without binding.
        bind_pending_ = false;
        client_.close();
        if (binder_.joinable())
            binder_.join();
        QString session;
        {
            // This comes after the join because bind() may store a session until its thread ends.
            // The exchange leaves session_ empty, so a second removal, such as the destructor's,
            // does not close the same session again.
            std::lock_guard lock(mutex_);
            session = std::exchange(session_, {});
        }
        if (!session.isEmpty())
            client_.close_session(session);
    }

private:
    struct Hotkey {
        QString id;
        std::string description;
        QString trigger;
        std::function<void()> action;
    };

    void start_binding() {
        // Adding, removing and adding again in one turn queues two calls: the first binds what is
        // in hotkeys_ by then, and the second finds the flag down and returns.
        if (!bind_pending_ || hotkeys_.empty())
            return;
        bind_pending_ = false;
        // A thread that has finished stays joinable until it is joined, so this also holds after
        // bind() has returned. Assigning a new thread over a joinable one would end the program.
        if (binder_.joinable()) {
            // A session binds once: what comes after the first turn stays unbound.
            report("Global hotkeys added after the first ones cannot be bound through the desktop.");
            return;
        }
        QList<PortalShortcut> shortcuts;
        std::string chords;
        for (const Hotkey& hotkey : hotkeys_) {
            shortcuts.push_back({hotkey.id,
                                 {{QStringLiteral("description"), QString::fromStdString(hotkey.description)},
                                  {QStringLiteral("preferred_trigger"), hotkey.trigger}}});
            chords += (chords.empty() ? "" : ", ") + hotkey.trigger.toStdString();
        }
        // The requests wait for the desktop, and maybe for the user: not on the GUI thread.
        binder_ = std::thread([this, shortcuts, chords] { bind(shortcuts, chords); });
    }

    // Runs on binder_. Each way out reports one line, and a PortalError is caught here because an
    // exception that leaves a thread's function ends the program.
    void bind(const QList<PortalShortcut>& shortcuts, const std::string& chords) {
        try {
            const PortalResponse created = client_.create_session(GLOBAL_SHORTCUTS, SETUP_WAIT);
            if (created.code != PortalResponse::SUCCESS)
                return report("The desktop would not open a global shortcuts session. " + command_line_route_hint());
            const QString session = session_handle_of(created);
            {
                // Stored before the binding is requested, so that remove_all_hotkeys() closes the
                // session even when the binding is refused, and activated() recognises the session
                // as soon as chords work.
                std::lock_guard lock(mutex_);
                session_ = session;
            }
            const PortalResponse bound = client_.request(
                GLOBAL_SHORTCUTS, QStringLiteral("BindShortcuts"),
                {QVariant::fromValue(QDBusObjectPath(session)), QVariant::fromValue(shortcuts), QString(), QVariantMap{}},
                3, DIALOG_WAIT);
            if (bound.code == PortalResponse::CANCELLED)
                return report("Global hotkeys were not allowed in the desktop's dialog. " + command_line_route_hint());
            if (bound.code != PortalResponse::SUCCESS)
                return report("The desktop did not bind the global hotkeys. " + command_line_route_hint());
            report("Global hotkeys bound through the desktop (" + chords + "); its keyboard settings can change them.");
        } catch (const PortalError& error) {
            report(std::string("Global hotkeys through the desktop failed: ") + error.what() + ". " +
                   command_line_route_hint());
        }
    }

    // Ignores activations of any session but the current one. The lock covers only the comparison,
    // since hotkeys_ belongs to the GUI thread.
    void activated(const QString& session, const QString& id) {
        {
            std::lock_guard lock(mutex_);
            if (session != session_)
                return;
        }
        // When two hotkeys share an id, the one added first runs. The queued call holds its own
        // copy of the action, so clearing hotkeys_ does not invalidate it.
        for (const Hotkey& hotkey : hotkeys_)
            if (hotkey.id == id) {
                // Through the event loop, so that the action may remove the hotkeys.
                QMetaObject::invokeMethod(&sink_, hotkey.action, Qt::QueuedConnection);
                return;
            }
    }

    // Called on the GUI thread by start_binding() and on binder_ by bind(), so the callback has to
    // cope with both. An empty callback drops the line.
    void report(const std::string& line) {
        if (parts_.report)
            parts_.report(line);
    }

    // Must be declared before client_, which is constructed from its bus address.
    PortalHotkeyParts parts_;
    PortalClient client_;
    ActivationSink sink_;
    std::vector<Hotkey> hotkeys_;
    // True from the first add_hotkey() of a turn until start_binding() takes the batch or a
    // removal cancels it.
    bool bind_pending_ = false;
    // Guards session_ alone.
    std::mutex mutex_;
    QString session_;
    std::thread binder_;
};

} // namespace

// The client lives only for this question; no session is opened.
bool global_shortcuts_portal_offered(const std::string& bus_address) {
    PortalClient client(bus_address);
    return client.offers(GLOBAL_SHORTCUTS);
}

std::unique_ptr<GlobalHotkeys> make_portal_global_hotkeys(PortalHotkeyParts parts) {
    return std::make_unique<PortalGlobalHotkeys>(std::move(parts));
}

} // namespace ozmi

#include "global_hotkeys_portal.moc"
