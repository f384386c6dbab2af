#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

namespace ozmi {

// Turns a request to end the program (SIGTERM at logout, SIGHUP when its terminal closes, SIGINT for Ctrl+C in
// it) into a call on the thread that created this object, so that such a request quits as cleanly as the Quit
// command. At most one exists at a time.
class TerminationSignal : public QObject {
    Q_OBJECT

public:
    // Holds such requests back until a TerminationSignal exists, so that one that arrives during start-up
    // still ends the program cleanly instead of killing it half-built.
    static void defer_requests();

    explicit TerminationSignal(std::function<void()> on_request, QObject* parent = nullptr);
    ~TerminationSignal() override;

private:
    void handle_request();

    std::function<void()> on_request_;
    QSocketNotifier* notifier_ = nullptr;
};

// A write to a pipe or socket whose reader has gone (a console piped into a program that ended, a server that
// hung up) then fails with an error its writer handles, instead of ending the whole program. Process-wide: call
// it before any thread exists.
void ignore_broken_pipes();

} // namespace ozmi
