#include "platform/termination_signal.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ozmi {

namespace {

// A signal handler may only write to a descriptor; the event loop reads the other end.
int wake_fds[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(wake_fds[0], &byte, 1);
}

void install_handler(int signal_number, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signal_number, &action, nullptr);
}

// SIGTERM at logout, SIGHUP when the terminal closes, SIGINT for Ctrl+C in it: each quits as the Quit command does.
constexpr int REQUESTS[] = {SIGTERM, SIGHUP, SIGINT};

void set_blocked(bool blocked) {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int request : REQUESTS)
        sigaddset(&signals, request);
    ::pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &signals, nullptr);
}

} // namespace

void TerminationSignal::defer_requests() { set_blocked(true); }

void ignore_broken_pipes() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
}

TerminationSignal::TerminationSignal(std::function<void()> on_request, QObject* parent)
    : QObject(parent), on_request_(std::move(on_request)) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, wake_fds) != 0)
        return;
    notifier_ = new QSocketNotifier(wake_fds[1], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignal::handle_request);
    for (const int request : REQUESTS)
        install_handler(request, on_signal);
    // A request held back during start-up is delivered now, to the handler.
    set_blocked(false);
}

TerminationSignal::~TerminationSignal() {
    for (const int request : REQUESTS)
        install_handler(request, SIG_DFL);
    if (notifier_) {
        delete notifier_;
        ::close(wake_fds[0]);
        ::close(wake_fds[1]);
        wake_fds[0] = wake_fds[1] = -1;
    }
}

void TerminationSignal::handle_request() {
    char buffer[16];
    while (::read(wake_fds[1], buffer, sizeof buffer) > 0) {
    }
    if (on_request_)
        on_request_();
}

} // namespace ozmi
