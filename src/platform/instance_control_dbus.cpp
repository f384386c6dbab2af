// The running instance answers on the D-Bus session bus, where a desktop's shortcut settings and a compositor's
// key bindings can reach it: service and interface org.ozmi.Ozmi, object /org/ozmi/Ozmi.

#include "platform/instance_control.h"

#include "platform/dbus_session.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusVirtualObject>

#include <optional>

namespace ozmi {

namespace {

const QString SERVICE = QStringLiteral("org.ozmi.Ozmi");
const QString OBJECT_PATH = QStringLiteral("/org/ozmi/Ozmi");
const QString INTERFACE = QStringLiteral("org.ozmi.Ozmi");

// A hung instance must not hang the key binding that sent the command.
constexpr int REPLY_TIMEOUT_MS = 5000;

std::string text_of(const QString& text) { return text.toStdString(); }

// Method calls arrive as plain messages, so that no generated adaptor is needed for three methods without
// arguments.
class ControlObject final : public QDBusVirtualObject {
public:
    explicit ControlObject(std::function<void(InstanceCommand)> handler) : handler_(std::move(handler)) {}

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.type() != QDBusMessage::MethodCallMessage)
            return false;
        if (!message.interface().isEmpty() && message.interface() != INTERFACE)
            return false;
        const auto command = instance_command_by_method(message.member().toStdString());
        if (!command)
            return false;
        handler_(*command);
        connection.send(message.createReply());
        return true;
    }

    QString introspect(const QString&) const override {
        QString methods;
        for (const InstanceCommandInfo& info : instance_commands())
            methods += QStringLiteral("<method name=\"%1\"/>").arg(QString::fromLatin1(info.method));
        return QStringLiteral("<interface name=\"%1\">%2</interface>").arg(INTERFACE, methods);
    }

private:
    std::function<void(InstanceCommand)> handler_;
};

class DBusInstanceControl final : public InstanceControl {
public:
    DBusInstanceControl(QDBusConnection bus, std::unique_ptr<ControlObject> object)
        : bus_(std::move(bus)), object_(std::move(object)) {}

    ~DBusInstanceControl() override {
        bus_.unregisterService(SERVICE);
        bus_.unregisterObject(OBJECT_PATH);
    }

private:
    QDBusConnection bus_;
    std::unique_ptr<ControlObject> object_;
};

// Qt's bus connection wants an application object, and the sending side runs before any exists. This one lives
// for the call alone: one left to the static destructors outlives parts of Qt that its bus connection needs.
std::unique_ptr<QCoreApplication> application_if_none() {
    if (QCoreApplication::instance() != nullptr)
        return nullptr;
    static int argc = 1;
    static char name[] = "ozmi";
    static char* argv[] = {name, nullptr};
    return std::make_unique<QCoreApplication>(argc, argv);
}

bool names_nobody(const QString& error_name) {
    return error_name == QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown") ||
           error_name == QStringLiteral("org.freedesktop.DBus.Error.NameHasNoOwner");
}

InstanceDelivery deliver(QDBusConnection& bus, InstanceCommand command) {
    if (!bus.isConnected())
        return {InstanceDelivery::Outcome::failed,
                "there is no D-Bus session bus (" + text_of(bus.lastError().message()) + ")"};
    QDBusMessage call = QDBusMessage::createMethodCall(SERVICE, OBJECT_PATH, INTERFACE,
                                                       QString::fromLatin1(instance_command_info(command).method));
    // Nothing may start Ozmi on the sender's behalf: a command for an instance that is not there fails.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, REPLY_TIMEOUT_MS);
    if (reply.type() == QDBusMessage::ReplyMessage)
        return {InstanceDelivery::Outcome::delivered, {}};
    if (names_nobody(reply.errorName()))
        return {InstanceDelivery::Outcome::not_running, {}};
    return {InstanceDelivery::Outcome::failed, text_of(reply.errorMessage())};
}

} // namespace

InstanceDelivery send_to_running_instance(InstanceCommand command) {
    std::string error;
    if (!session_bus_named(error))
        return {InstanceDelivery::Outcome::failed, error};
    const std::unique_ptr<QCoreApplication> application = application_if_none();
    // A connection of its own, closed before the application object goes.
    const QString name = QStringLiteral("ozmi-command");
    InstanceDelivery delivery;
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        delivery = deliver(bus, command);
    }
    QDBusConnection::disconnectFromBus(name);
    return delivery;
}

std::unique_ptr<InstanceControl> InstanceControl::open(std::function<void(InstanceCommand)> handler,
                                                       std::string& error) {
    std::optional<QDBusConnection> found = session_bus(error);
    if (!found || !found->isConnected())
        return nullptr;
    QDBusConnection bus = *found;
    auto object = std::make_unique<ControlObject>(std::move(handler));
    if (!bus.registerVirtualObject(OBJECT_PATH, object.get(), QDBusConnection::SingleNode)) {
        error = "the object " + text_of(OBJECT_PATH) + " is taken on the session bus";
        return nullptr;
    }
    if (!bus.registerService(SERVICE)) {
        bus.unregisterObject(OBJECT_PATH);
        error = "another program already owns the name " + text_of(SERVICE) + " on the session bus";
        return nullptr;
    }
    return std::make_unique<DBusInstanceControl>(std::move(bus), std::move(object));
}

} // namespace ozmi
