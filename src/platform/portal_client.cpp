/*
 * Talks to the desktop portal over D-Bus and turns its delayed answers into blocking calls.
 * request() sends a method call, then sleeps until the Response signal of the matching Request
 * object arrives, the time runs out or close() is called. The signals land in a ResponseSink
 * living on a thread of its own, so a blocked caller does not hold up their delivery. The sink's
 * map and closed flag are shared between those threads under one mutex. call() is the plain path,
 * for methods whose reply is the whole answer.
 */
#include "platform/portal_client.h"

#include "platform/dbus_session.h"

#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QThread>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

namespace ozmi {

namespace {

const QString PORTAL_SERVICE = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PORTAL_PATH = QStringLiteral("/org/freedesktop/portal/desktop");
const QString REQUEST_INTERFACE = QStringLiteral("org.freedesktop.portal.Request");
const QString RESPONSE = QStringLiteral("Response");

// A method call's own reply comes at once; only a Request's Response waits for the user.
constexpr int CALL_TIMEOUT_MS = 5000;

// Counted for the whole process, so that two clients on one bus connection never build the same
// request path.
std::atomic<unsigned> next_token{0};
// Keeps connection names distinct: connectToBus with a name already in use gives back the existing
// connection.
std::atomic<unsigned> next_connection{0};

std::string text_of(const QString& text) { return text.toStdString(); }

} // namespace

// Collects the Response signals on a thread of its own, keyed by the Request object they come from.
class ResponseSink final : public QObject, protected QDBusContext {
    Q_OBJECT

public:
    // An entry without a value means expected but not yet answered. emplace leaves an existing
    // entry alone, so an answer already in is not wiped.
    void expect(const QString& path) {
        std::lock_guard lock(mutex_);
        answers_.emplace(path, std::nullopt);
    }

    void forget(const QString& path) {
        std::lock_guard lock(mutex_);
        answers_.erase(path);
    }

    // The answer for {path}, or nothing after {timeout} or once closed.
    std::optional<PortalResponse> wait(const QString& path, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        const auto answered = [&] {
            const auto it = answers_.find(path);
            return closed_ || (it != answers_.end() && it->second.has_value());
        };
        // The condition is tested before sleeping, so an answer that came in since expect() is
        // returned at once.
        wake_.wait_for(lock, timeout, answered);
        const auto it = answers_.find(path);
        std::optional<PortalResponse> answer;
        // Closing wins over an answer that has arrived. After a timeout the entry holds no value,
        // so the result is empty as well.
        if (!closed_ && it != answers_.end())
            answer = it->second;
        answers_.erase(path);
        return answer;
    }

    // closed_ is never reset, so this ends the waits under way and makes later ones return at
    // once.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

public Q_SLOTS:
    // Runs on the receiver's thread. Its signature must match the SLOT strings in request(), which
    // are resolved only at run time.
    void on_response(uint code, const QVariantMap& results) {
        {
            std::lock_guard lock(mutex_);
            // QDBusContext's message() tells which Request object sent the signal. A path nobody
            // expects any more, as after a timeout, is ignored.
            const auto it = answers_.find(message().path());
            if (it == answers_.end())
                return;
            it->second = PortalResponse{code, results};
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    // Keyed by the object path of the Request.
    std::map<QString, std::optional<PortalResponse>> answers_;
    bool closed_ = false;
};

struct PortalClient::Receiver {
    QThread thread;
    // Deleted by hand in ~PortalClient, once the thread has stopped.
    ResponseSink* sink = nullptr;
    // Set only for a connection this client opened itself; the destructor leaves any other one
    // open.
    QString connection_name;
};

namespace {

// A connection that is not connected, for a session that names no bus.
QDBusConnection no_bus() { return QDBusConnection(QStringLiteral("ozmi-no-session-bus")); }

// A given address opens a separate connection, "ozmi-portal-1" for the first. Otherwise the
// session bus is used, and failing to get it is not reported here: request() throws on the
// unconnected bus and offers() returns false.
QDBusConnection bus_at(const std::string& bus_address) {
    if (!bus_address.empty())
        return QDBusConnection::connectToBus(QString::fromStdString(bus_address),
                                             QStringLiteral("ozmi-portal-%1").arg(++next_connection));
    std::string ignored;
    return session_bus(ignored).value_or(no_bus());
}

} // namespace

PortalClient::PortalClient(const std::string& bus_address)
    : bus_(bus_at(bus_address)), receiver_(std::make_unique<Receiver>()) {
    if (!bus_address.empty())
        receiver_->connection_name = bus_.name();
    receiver_->sink = new ResponseSink;
    // moveToThread refuses an object with a parent, so the sink is made without one.
    receiver_->sink->moveToThread(&receiver_->thread);
    receiver_->thread.start();
}

PortalClient::~PortalClient() {
    // The order matters: waiters are released first, then the thread's event loop is stopped and
    // joined so that no slot can be running when the sink is deleted.
    close();
    receiver_->thread.quit();
    receiver_->thread.wait();
    delete receiver_->sink;
    if (!receiver_->connection_name.isEmpty())
        QDBusConnection::disconnectFromBus(receiver_->connection_name);
}

QString PortalClient::new_token() { return QStringLiteral("ozmi%1").arg(++next_token); }

void PortalClient::close() { receiver_->sink->close(); }

PortalResponse PortalClient::request(const QString& interface, const QString& method, QVariantList arguments,
                                     int options_index, std::chrono::milliseconds timeout) {
    if (!bus_.isConnected())
        throw PortalError("there is no D-Bus session bus to reach the desktop portal over");
    const QString token = new_token();
    // {options_index} must lie within {arguments}: value() tolerates a missing entry, the
    // assignment below does not.
    QVariantMap options = arguments.value(options_index).toMap();
    options.insert(QStringLiteral("handle_token"), token);
    arguments[options_index] = options;

    // Listened for before the call: the portal may answer before its reply to the call arrives here.
    QString sender = bus_.baseService().mid(1);
    // The portal builds the path from the caller's unique bus name: ":1.42" loses its colon and
    // becomes "1_42", so token "ozmi7" gives /org/freedesktop/portal/desktop/request/1_42/ozmi7.
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    QString path = PORTAL_PATH + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    ResponseSink* sink = receiver_->sink;
    const auto listen = [&](const QString& request_path) {
        // Entered before the signal is connected, as on_response() drops a Response whose path has
        // no entry.
        sink->expect(request_path);
        bus_.connect(PORTAL_SERVICE, request_path, REQUEST_INTERFACE, RESPONSE, sink,
                     SLOT(on_response(uint, QVariantMap)));
    };
    const auto stop_listening = [&](const QString& request_path) {
        bus_.disconnect(PORTAL_SERVICE, request_path, REQUEST_INTERFACE, RESPONSE, sink,
                        SLOT(on_response(uint, QVariantMap)));
        sink->forget(request_path);
    };
    listen(path);

    QDBusMessage message = QDBusMessage::createMethodCall(PORTAL_SERVICE, PORTAL_PATH, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus_.call(message, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage) {
        stop_listening(path);
        throw PortalError(text_of(interface) + "." + text_of(method) + " failed: " + text_of(reply.errorMessage()));
    }
    // Portals older than handle_token choose the path themselves.
    const QString handle = reply.arguments().value(0).value<QDBusObjectPath>().path();
    if (!handle.isEmpty() && handle != path) {
        stop_listening(path);
        path = handle;
        listen(path);
    }
    const std::optional<PortalResponse> response = sink->wait(path, timeout);
    // wait() has already erased the entry, so forget() finds nothing here; what remains to be
    // undone is the signal connection.
    stop_listening(path);
    if (!response) {
        // wait() returns nothing both when closed and when out of time; the flag tells the two
        // apart.
        if (sink->closed())
            throw PortalError(text_of(interface) + "." + text_of(method) + ": given up, Ozmi is closing");
        throw PortalError(text_of(interface) + "." + text_of(method) + ": the desktop gave no answer in " +
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
    }
    // The response code is passed on unjudged, so a refusal by the user is returned to the caller
    // and not thrown.
    return *response;
}

// An empty {path} means the portal's main object. An unconnected bus also ends in the exception,
// as the call then yields an error message.
void PortalClient::call(const QString& interface, const QString& method, const QVariantList& arguments,
                        const QString& path) {
    QDBusMessage message =
        QDBusMessage::createMethodCall(PORTAL_SERVICE, path.isEmpty() ? PORTAL_PATH : path, interface, method);
    message.setArguments(arguments);
    const QDBusMessage reply = bus_.call(message, QDBus::Block, CALL_TIMEOUT_MS);
    if (reply.type() != QDBusMessage::ReplyMessage)
        throw PortalError(text_of(interface) + "." + text_of(method) + " failed: " + text_of(reply.errorMessage()));
}

PortalResponse PortalClient::create_session(const QString& interface, std::chrono::milliseconds timeout) {
    // Two tokens travel in the same map: this one names the session, and request() adds
    // handle_token for the Request.
    return request(interface, QStringLiteral("CreateSession"),
                   {QVariantMap{{QStringLiteral("session_handle_token"), new_token()}}}, 0, timeout);
}

void PortalClient::close_session(const QString& session) {
    try {
        call(QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Close"), {}, session);
    } catch (const PortalError&) {
        // Gone already, or the bus is: either way the session is over.
    }
}

// {slot} is a SLOT() string, and disconnect_signal() needs the same four values to undo the
// connection.
bool PortalClient::connect_signal(const QString& interface, const QString& name, QObject* receiver,
                                  const char* slot) {
    return bus_.connect(PORTAL_SERVICE, PORTAL_PATH, interface, name, receiver, slot);
}

void PortalClient::disconnect_signal(const QString& interface, const QString& name, QObject* receiver,
                                     const char* slot) {
    bus_.disconnect(PORTAL_SERVICE, PORTAL_PATH, interface, name, receiver, slot);
}

// Asks for the interface's version and looks only at whether a reply comes, not at the number. An
// error or a timeout counts as not offered.
bool PortalClient::offers(const QString& interface) {
    if (!bus_.isConnected())
        return false;
    QDBusMessage message = QDBusMessage::createMethodCall(
        PORTAL_SERVICE, PORTAL_PATH, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message.setArguments({interface, QStringLiteral("version")});
    return bus_.call(message, QDBus::Block, CALL_TIMEOUT_MS).type() == QDBusMessage::ReplyMessage;
}

QString session_handle_of(const PortalResponse& response) {
    const QVariant handle = response.results.value(QStringLiteral("session_handle"));
    // The handle is accepted as an object path or as a plain string; when it is missing the result
    // is an empty string.
    if (handle.metaType() == QMetaType::fromType<QDBusObjectPath>())
        return handle.value<QDBusObjectPath>().path();
    return handle.toString();
}

} // namespace ozmi

#include "portal_client.moc"
