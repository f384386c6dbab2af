/*
 * Answers D-Bus calls on a test's bus as a scripted portal. A dedicated thread owns the bus
 * connection and one virtual object, whose handleMessage receives calls for the desktop path and
 * the paths below it, notes them in a record and sends back the scripted outcome. Dialog-style
 * requests get a request path as their reply, followed by a Response signal on that path. State
 * set by one call feeds a later one: SelectDevices leaves the token and persist mode that Start
 * uses. The public class reads the record and the last shortcuts session from the test's thread,
 * so a mutex guards both.
 */
#include "fake_portal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QEventLoop>
#include <QThread>

#include <future>
#include <set>
#include <stdexcept>

namespace ozmi::test {

namespace {

const QString SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString GLOBAL_SHORTCUTS = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString SESSION = QStringLiteral("org.freedesktop.portal.Session");
const QString PROPERTIES = QStringLiteral("org.freedesktop.DBus.Properties");

// A caller's unique name as portals put it into object paths: ":1.42" becomes "1_42".
QString path_element(const QString& sender) {
    // Drops the leading colon; neither it nor a dot may appear in an element of a D-Bus object
    // path.
    QString element = sender.mid(1);
    element.replace(QLatin1Char('.'), QLatin1Char('_'));
    return element;
}

} // namespace

// The tests run on other threads than this object, so each handler changes shared state inside a
// short locked scope and sends its reply after the lock is released. The order of the checks
// matters: Get and Close are matched before the test that admits only the desktop path.
class FakePortal::Object final : public QDBusVirtualObject {
public:
    explicit Object(Options options) : options_(options) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        const QString interface = message.interface();
        const QString member = message.member();
        const QVariantList args = message.arguments();
        // Only the interface argument is looked at, so any property of an offered interface reads
        // as 2. An interface switched off in the options gives an error, which is how a client
        // finds that it is absent.
        if (interface == PROPERTIES && member == QStringLiteral("Get")) {
            const QString asked = args.value(0).toString();
            if (offered(asked)) {
                connection.send(message.createReply(QVariant::fromValue(QDBusVariant(2u))));
            } else {
                connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                                         QStringLiteral("No such interface")));
            }
            return true;
        }
        // Handled before the path check below because Close is addressed to a session's own path,
        // not to PATH. Any path is accepted and counted.
        if (interface == SESSION && member == QStringLiteral("Close")) {
            {
                std::lock_guard lock(mutex);
                ++record.sessions_closed;
            }
            connection.send(message.createReply());
            return true;
        }
        if (!offered(interface) || message.path() != PATH) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("No such method")));
            return true;
        }
        // Answered with a plain empty reply, without a Request object. The session argument is not
        // compared with the sessions created; keysym and state are arguments 2 and 3.
        if (member == QStringLiteral("NotifyKeyboardKeysym")) {
            {
                std::lock_guard lock(mutex);
                record.keysyms.emplace_back(args.value(2).toInt(), args.value(3).toUInt());
            }
            connection.send(message.createReply());
            return true;
        }
        if (member == QStringLiteral("CreateSession")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(0));
            // Caller ":1.42" with session_handle_token "s1" gets PATH followed by
            // "/session/1_42/s1".
            const QString session = PATH + QStringLiteral("/session/") + path_element(message.service()) +
                                    QLatin1Char('/') + options.value(QStringLiteral("session_handle_token")).toString();
            {
                std::lock_guard lock(mutex);
                ++record.sessions_created;
                // Sessions of both interfaces are counted, but only the shortcuts one is kept, for
                // activate() to name in its signal. A later session replaces an earlier one.
                if (interface == GLOBAL_SHORTCUTS)
                    shortcuts_session = session;
            }
            // Sent as a string, as the desktop's own portal does.
            respond(message, connection, options, 0, {{QStringLiteral("session_handle"), session}});
            return true;
        }
        if (member == QStringLiteral("SelectDevices")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(1));
            {
                std::lock_guard lock(mutex);
                record.select_devices_options.push_back(options);
                // Kept for the Start that follows. A missing option reads as an empty token or as
                // 0, so a second SelectDevices without a token also clears the one offered before.
                // The values belong to the whole portal, not to one session.
                offered_token = options.value(QStringLiteral("restore_token")).toString();
                persist = options.value(QStringLiteral("persist_mode")).toUInt();
            }
            respond(message, connection, options, 0, {});
            return true;
        }
        if (member == QStringLiteral("Start")) {
            const QVariantMap options = qdbus_cast<QVariantMap>(args.value(2));
            QVariantMap results;
            unsigned answer = 0;
            {
                std::lock_guard lock(mutex);
                // A token restores once; the next start needs the new one.
                const bool restored = !offered_token.isEmpty() && valid_tokens.erase(offered_token) > 0;
                // A restored start skips the dialog, so it succeeds even when start_answer is a
                // refusal.
                if (!restored) {
                    ++record.dialogs_shown;
                    answer = options_.start_answer;
                }
                if (answer == 0) {
                    results.insert(QStringLiteral("devices"), 1u);
                    // With persist_mode set, the first allowed Start shows a dialog and issues
                    // "token-1". Offering that token next time shows none, uses it up and issues
                    // "token-2"; offering "token-1" once more shows a dialog again.
                    if (persist != 0) {
                        const QString token = QStringLiteral("token-%1").arg(++issued);
                        valid_tokens.insert(token);
                        results.insert(QStringLiteral("restore_token"), token);
                    }
                }
            }
            respond(message, connection, options, answer, results);
            return true;
        }
        if (member == QStringLiteral("BindShortcuts")) {
            // The shortcuts arrive as an array of structures, id and property map, which QtDBus
            // leaves undecoded in a QDBusArgument. The begin and end calls must mirror that
            // nesting exactly.
            const QDBusArgument list = args.value(1).value<QDBusArgument>();
            std::vector<Shortcut> bound;
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap properties;
                list.beginStructure();
                list >> id >> properties;
                list.endStructure();
                bound.push_back({id.toStdString(), properties.value(QStringLiteral("description")).toString().toStdString(),
                                 properties.value(QStringLiteral("preferred_trigger")).toString().toStdString()});
            }
            list.endArray();
            {
                std::lock_guard lock(mutex);
                // Replaces the list of an earlier call, and is recorded whatever bind_answer says.
                record.bound = bound;
            }
            respond(message, connection, qdbus_cast<QVariantMap>(args.value(3)), options_.bind_answer, {});
            return true;
        }
        connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                 QStringLiteral("No such method")));
        return true;
    }

    QString introspect(const QString&) const override { return {}; }

    // Guards record and shortcuts_session, which FakePortal reads directly from the test's thread.
    // It is not recursive, so no handler may call record() or activate() while holding it.
    mutable std::mutex mutex;
    Record record;
    QString shortcuts_session;

private:
    bool offered(const QString& interface) const {
        return (interface == REMOTE_DESKTOP && options_.remote_desktop) ||
               (interface == GLOBAL_SHORTCUTS && options_.global_shortcuts);
    }

    // Replies with the Request object's path, then answers through its Response signal, as the portal does
    // once the user has answered.
    static void respond(const QDBusMessage& message, const QDBusConnection& connection, const QVariantMap& options,
                        unsigned code, const QVariantMap& results) {
        // The path depends only on the caller's unique name and its handle_token, so a client can
        // work it out and subscribe before it calls. That matters because the Response signal
        // follows the reply at once.
        const QString request = PATH + QStringLiteral("/request/") + path_element(message.service()) +
                                QLatin1Char('/') + options.value(QStringLiteral("handle_token")).toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage response =
            QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response.setArguments({code, results});
        connection.send(response);
    }

    Options options_;
    // What the latest SelectDevices asked for; Start reads both this and persist.
    QString offered_token;
    unsigned persist = 0;
    std::set<QString> valid_tokens;
    int issued = 0;
};

// Runs the portal's event loop, so that it can answer while the test's own thread is blocked in a
// call to it.
class FakePortal::Thread final : public QThread {
public:
    Thread(std::string address, Options options) : address_(std::move(address)), options_(options) {
        start();
        // Waits until run() has registered the name or failed. After that, name_ and object_ are
        // set and can be read from the creating thread.
        if (!ready_.get_future().get())
            throw std::runtime_error("the fake portal could not take its name on " + address_);
    }

    ~Thread() override {
        // Ends exec(); waiting then lets run() disconnect and destroy the object while the members
        // it uses still exist.
        quit();
        wait();
    }

    Object& object() { return *object_; }
    QDBusConnection connection() const { return QDBusConnection(name_); }

protected:
    void run() override {
        // The thread's address keeps the connection names of portals alive at the same time apart,
        // since QtDBus looks connections up by name.
        name_ = QStringLiteral("fake-portal-%1").arg(reinterpret_cast<quintptr>(this));
        // Created here rather than in the constructor so that the object belongs to this thread
        // and its messages are handled by exec() below.
        object_ = std::make_unique<Object>(options_);
        bool ready = false;
        {
            // The inner scope releases this handle before disconnectFromBus, because QtDBus closes
            // a connection only once the last reference is gone. The service name is taken last,
            // so that no client can find the name before the object answers. SubPath also brings
            // in calls to session paths.
            QDBusConnection bus = QDBusConnection::connectToBus(QString::fromStdString(address_), name_);
            ready = bus.isConnected() &&
                    bus.registerVirtualObject(PATH, object_.get(), QDBusConnection::SubPath) &&
                    bus.registerService(SERVICE);
        }
        ready_.set_value(ready);
        if (ready)
            exec();
        QDBusConnection::disconnectFromBus(name_);
        object_.reset();
    }

private:
    std::string address_;
    Options options_;
    QString name_;
    std::unique_ptr<Object> object_;
    std::promise<bool> ready_;
};

FakePortal::FakePortal(const std::string& bus_address, Options options)
    : thread_(std::make_unique<Thread>(bus_address, options)) {}

FakePortal::~FakePortal() = default;

FakePortal::Record FakePortal::record() const {
    std::lock_guard lock(thread_->object().mutex);
    return thread_->object().record;
}

void FakePortal::activate(const std::string& shortcut_id) {
    QString session;
    {
        std::lock_guard lock(thread_->object().mutex);
        // Copied under the lock and sent after it. A client must have created a GlobalShortcuts
        // session beforehand, as its path is the signal's first argument.
        session = thread_->object().shortcuts_session;
    }
    QDBusMessage signal = QDBusMessage::createSignal(PATH, GLOBAL_SHORTCUTS, QStringLiteral("Activated"));
    // The argument types form the signal's signature: object path, string, unsigned 64-bit
    // timestamp, option map. The timestamp is a fixed 1.
    signal.setArguments({QVariant::fromValue(QDBusObjectPath(session)), QString::fromStdString(shortcut_id),
                         QVariant::fromValue(qulonglong{1}), QVariantMap{}});
    thread_->connection().send(signal);
}

} // namespace ozmi::test
