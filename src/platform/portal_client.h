#pragma once

#include <QDBusConnection>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace ozmi {

// A desktop portal call that failed: the bus, the portal, or no answer in time.
class PortalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The answer to one portal request, as its Request object's Response signal gives it.
struct PortalResponse {
    // 0: done; 1: the user said no; 2: ended another way.
    unsigned code = 2;
    QVariantMap results;

    static constexpr unsigned SUCCESS = 0;
    static constexpr unsigned CANCELLED = 1;
};

// Talks to the desktop portal (org.freedesktop.portal.Desktop) on the session bus. Any thread may use it; the
// answers to requests arrive on a thread of its own, so no caller needs an event loop.
class PortalClient {
public:
    // On the session bus, or on the bus at {bus_address} when it is not empty.
    explicit PortalClient(const std::string& bus_address = {});
    ~PortalClient();
    PortalClient(const PortalClient&) = delete;
    PortalClient& operator=(const PortalClient&) = delete;

    // Calls {method} of {interface} with {arguments}, whose element {options_index} is the options map; it gets a
    // fresh handle_token. Returns the Request's Response, waiting up to {timeout} for it. Throws PortalError when
    // the call fails, no answer comes in time or the client is being closed.
    PortalResponse request(const QString& interface, const QString& method, QVariantList arguments,
                           int options_index, std::chrono::milliseconds timeout);

    // Calls {method} of {interface} on the portal's object, or on the object at {path} when it is not empty, and
    // waits for its plain reply. Throws PortalError when it fails.
    void call(const QString& interface, const QString& method, const QVariantList& arguments,
              const QString& path = {});

    // {interface}'s CreateSession, with a fresh session_handle_token; the handle is session_handle_of the answer.
    PortalResponse create_session(const QString& interface, std::chrono::milliseconds timeout);

    // Closes the session at {session}. Never throws: the desktop ends a session with its connection anyway.
    void close_session(const QString& session);

    // Connects (or disconnects) the portal's signal {name} of {interface} to {slot} of {receiver}, which takes
    // the whole QDBusMessage and runs on {receiver}'s thread.
    bool connect_signal(const QString& interface, const QString& name, QObject* receiver, const char* slot);
    void disconnect_signal(const QString& interface, const QString& name, QObject* receiver, const char* slot);

    // Whether the portal offers {interface}: it answers that interface's version property.
    bool offers(const QString& interface);

    // A token unique to this process, for handle_token and session_handle_token.
    QString new_token();

    // Ends every wait for a response at once (they throw) and any that starts after.
    void close();

private:
    struct Receiver;
    QDBusConnection bus_;
    std::unique_ptr<Receiver> receiver_;
};

// The session handle of a CreateSession response, which portals send as a string or as an object path.
QString session_handle_of(const PortalResponse& response);

} // namespace ozmi
