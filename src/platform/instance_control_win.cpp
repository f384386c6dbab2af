// The running instance answers on a named pipe of this machine named for the user, so that another user's
// Ozmi is never reached. A command is its method name and a line end; the answer "OK" and a line end once the
// instance has taken it.

#include "platform/instance_control.h"

#include "base/win32_text.h"

#include <windows.h>

#include <atomic>
#include <thread>

namespace ozmi {

namespace {

// Milliseconds that one WaitNamedPipeW may wait for a free pipe instance.
constexpr DWORD REPLY_TIMEOUT_MS = 5000;
constexpr DWORD BUFFER_SIZE = 256;

// Both ends build the name here, so they meet only when they run as the same user: "guest" gives
// \\.\pipe\ozmi-control-guest. The buffer has room for 256 characters and the terminator.
std::wstring pipe_name() {
    wchar_t user[256 + 1] = {};
    DWORD length = static_cast<DWORD>(std::size(user));
    if (!GetUserNameW(user, &length))
        user[0] = L'\0';
    return L"\\\\.\\pipe\\ozmi-control-" + std::wstring(user);
}

// Runs one thread that takes senders one at a time, so handler_ is never entered twice at once.
class PipeInstanceControl final : public InstanceControl {
public:
    PipeInstanceControl(HANDLE first_pipe, std::function<void(InstanceCommand)> handler)
        : handler_(std::move(handler)), thread_([this, first_pipe] { serve(first_pipe); }) {}

    ~PipeInstanceControl() override {
        // Set before the wake-up connection is made, since serve() would otherwise treat that
        // connection as a sender and go on to wait for the next.
        stopping_ = true;
        // A connection of our own ends the wait in ConnectNamedPipe.
        HANDLE wake = CreateFileW(pipe_name().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                  nullptr);
        if (wake != INVALID_HANDLE_VALUE)
            CloseHandle(wake);
        // Also waits for a handler_ call still under way, so the handler must not block on the
        // thread that destroys this object.
        thread_.join();
    }

    // With {first} set, creation fails if a pipe of this name exists already, which is how open()
    // notices another instance. Later pipes must leave the flag out, because the one before them
    // is still open.
    static HANDLE make_pipe(bool first) {
        DWORD open_mode = PIPE_ACCESS_DUPLEX;
        if (first)
            open_mode |= FILE_FLAG_FIRST_PIPE_INSTANCE;
        return CreateNamedPipeW(pipe_name().c_str(), open_mode,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                PIPE_UNLIMITED_INSTANCES,
                                BUFFER_SIZE, BUFFER_SIZE, 0, nullptr);
    }

private:
    // Takes over {pipe} and closes it, as it does each pipe it makes afterwards.
    void serve(HANDLE pipe) {
        while (!stopping_ && pipe != INVALID_HANDLE_VALUE) {
            // A sender can connect between the pipe's creation and this call. ConnectNamedPipe
            // then returns zero with ERROR_PIPE_CONNECTED, which counts as connected.
            const bool connected = ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
            // The next one is there before this one goes, so that a sender never finds no pipe at all while an
            // instance runs.
            HANDLE next = stopping_ ? INVALID_HANDLE_VALUE : make_pipe(false);
            // The destructor's own connection carries no command and is dropped here.
            if (connected && !stopping_)
                answer(pipe);
            DisconnectNamedPipe(pipe);
            CloseHandle(pipe);
            pipe = next;
        }
        // stopping_ may be set after {next} was made; the loop then ends with that pipe still
        // open.
        if (pipe != INVALID_HANDLE_VALUE)
            CloseHandle(pipe);
    }

    void answer(HANDLE pipe) {
        char buffer[BUFFER_SIZE] = {};
        DWORD read = 0;
        if (!ReadFile(pipe, buffer, BUFFER_SIZE - 1, &read, nullptr))
            return;
        // The buffer is not relied on to be terminated: {read} gives the length, and the name ends
        // before the first line end, so "Quit\n" becomes "Quit".
        std::string method(buffer, read);
        if (const auto end = method.find('\n'); end != std::string::npos)
            method.resize(end);
        const auto command = instance_command_by_method(method);
        // The handler runs before the reply is written, so the sender's read lasts until the
        // command has been taken.
        if (command)
            handler_(*command);
        const std::string reply = command ? "OK\n" : "UNKNOWN\n";
        DWORD written = 0;
        WriteFile(pipe, reply.data(), static_cast<DWORD>(reply.size()), &written, nullptr);
        // Waits until the sender has read the reply; DisconnectNamedPipe in serve() would discard
        // whatever is still unread.
        FlushFileBuffers(pipe);
    }

    std::function<void(InstanceCommand)> handler_;
    std::atomic<bool> stopping_{false};
    // Declared last so that handler_ and stopping_ are initialised before the thread that uses
    // them starts.
    std::thread thread_;
};

} // namespace

InstanceDelivery send_to_running_instance(InstanceCommand command) {
    const std::wstring name = pipe_name();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // Another sender can take the free pipe between the wait and the next open, so each wait leads
    // back to a fresh try.
    for (;;) {
        pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (pipe != INVALID_HANDLE_VALUE)
            break;
        const DWORD code = GetLastError();
        // serve() keeps a pipe of this name open while it runs, so a missing name means that
        // nobody answers.
        if (code == ERROR_FILE_NOT_FOUND)
            return {InstanceDelivery::Outcome::not_running, {}};
        // {code} still holds the error of the open, so a wait that runs out is reported as a busy
        // pipe.
        if (code != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), REPLY_TIMEOUT_MS))
            return {InstanceDelivery::Outcome::failed, win32::error_text(code)};
    }
    const std::string request = std::string(instance_command_info(command).method) + "\n";
    DWORD written = 0;
    char reply[16] = {};
    DWORD read = 0;
    const bool sent = WriteFile(pipe, request.data(), static_cast<DWORD>(request.size()), &written, nullptr);
    const bool answered = sent && ReadFile(pipe, reply, sizeof reply - 1, &read, nullptr);
    // Fetched before CloseHandle can change it; it has a meaning only when the write or the read
    // failed.
    const DWORD code = GetLastError();
    CloseHandle(pipe);
    if (!answered)
        return {InstanceDelivery::Outcome::failed, win32::error_text(code)};
    // "UNKNOWN\n", the answer to a method the table lacks, ends here as a failure.
    if (std::string(reply, read) != "OK\n")
        return {InstanceDelivery::Outcome::failed, "the running instance did not take the command"};
    return {InstanceDelivery::Outcome::delivered, {}};
}

std::unique_ptr<InstanceControl> InstanceControl::open(std::function<void(InstanceCommand)> handler,
                                                       std::string& error) {
    // Made on the caller's thread, before the serving thread exists, so that a failure can still
    // be returned through {error}.
    HANDLE first = PipeInstanceControl::make_pipe(true);
    if (first == INVALID_HANDLE_VALUE) {
        error = "the pipe " + win32::narrow(pipe_name()) + " cannot be made: " + win32::error_text(GetLastError());
        return nullptr;
    }
    return std::make_unique<PipeInstanceControl>(first, std::move(handler));
}

} // namespace ozmi
