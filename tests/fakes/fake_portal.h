#pragma once

#include <QString>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ozmi::test {

// The desktop portal's remote-desktop and global-shortcuts interfaces on a test's own bus, as a desktop offers
// them: org.freedesktop.portal.Desktop at /org/freedesktop/portal/desktop, a Request object answering every
// request with its Response signal, Session objects that can be closed. It answers on a thread of its own and
// records what it was asked.
class FakePortal {
public:
    struct Options {
        bool remote_desktop = true;
        bool global_shortcuts = true;
        // The user's answer in the dialog that Start shows: 0 allows, 1 refuses.
        unsigned start_answer = 0;
        // The user's answer in the dialog that BindShortcuts shows.
        unsigned bind_answer = 0;
    };

    struct Shortcut {
        std::string id;
        std::string description;
        std::string preferred_trigger;
    };

    struct Record {
        int sessions_created = 0;
        // How often the user was asked: a Start without a restore token that the portal still honours.
        int dialogs_shown = 0;
        std::vector<QVariantMap> select_devices_options;
        // Every NotifyKeyboardKeysym: the keysym and 1 for a press, 0 for a release.
        std::vector<std::pair<int, unsigned>> keysyms;
        std::vector<Shortcut> bound;
        int sessions_closed = 0;
    };

    FakePortal(const std::string& bus_address, Options options);
    ~FakePortal();

    Record record() const;

    // Sends the Activated signal of the last global-shortcuts session for {shortcut_id}, as a key press does.
    void activate(const std::string& shortcut_id);

private:
    class Object;
    class Thread;
    std::unique_ptr<Thread> thread_;
};

} // namespace ozmi::test
