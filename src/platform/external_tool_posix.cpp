#include "platform/external_tool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string_view>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace ozmi {

namespace {

using Clock = std::chrono::steady_clock;

class Pipe {
public:
    Pipe() {
        if (pipe2(fds_.data(), O_CLOEXEC) != 0)
            fds_ = {-1, -1};
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return fds_[0] >= 0; }
    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read() { close_fd(fds_[0]); }
    void close_write() { close_fd(fds_[1]); }

private:
    static void close_fd(int& fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    std::array<int, 2> fds_{-1, -1};
};

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there without waiting; false once the writer has closed its end.
bool drain(int fd, std::string& into) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0)
            return false;
        return errno == EAGAIN || errno == EINTR;
    }
}

// A child that ends without reading all its input would kill the whole program with SIGPIPE on the next write.
// The signal is blocked for this thread while writing, and one it raised is taken off the queue again.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_signal_);
        sigaddset(&pipe_signal_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
    }
    ~SigpipeGuard() {
        if (!already_pending_) {
            const timespec no_wait{0, 0};
            while (sigtimedwait(&pipe_signal_, nullptr, &no_wait) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    sigset_t pipe_signal_{};
    sigset_t previous_{};
    bool already_pending_ = false;
};

// The absolute entries of a colon-separated folder list, in order.
std::vector<std::string> absolute_folders(std::string_view list) {
    std::vector<std::string> folders;
    for (;;) {
        const auto colon = list.find(':');
        if (const std::string_view folder = list.substr(0, colon); folder.starts_with('/'))
            folders.emplace_back(folder);
        if (colon == std::string_view::npos)
            return folders;
        list.remove_prefix(colon + 1);
    }
}

// The folders a bare program name is looked for in: the absolute entries of PATH. An empty entry, "." and any
// other relative one would name the working folder, where anyone who can write there could plant a tool.
std::vector<std::string> search_folders() {
    const char* path = std::getenv("PATH");
    std::vector<std::string> folders = absolute_folders(path ? path : "");
    if (folders.empty()) {
        // What the C library itself searches when PATH is not set.
        std::string standard(confstr(_CS_PATH, nullptr, 0), '\0');
        if (!standard.empty())
            confstr(_CS_PATH, standard.data(), standard.size());
        folders = absolute_folders(standard.c_str());
    }
    return folders;
}

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The absolute path {program} starts from; none when it is not found, or names a file by a relative path.
std::optional<std::string> find_program(const std::string& program) {
    if (program.empty())
        return std::nullopt;
    if (program.find('/') != std::string::npos) {
        if (program.front() == '/' && is_executable_file(program))
            return program;
        return std::nullopt;
    }
    for (const std::string& folder : search_folders()) {
        std::string candidate = folder + (folder.ends_with('/') ? "" : "/") + program;
        if (is_executable_file(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool hidden_from_children(std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    return std::find(HIDDEN_FROM_CHILDREN.begin(), HIDDEN_FROM_CHILDREN.end(), name) != HIDDEN_FROM_CHILDREN.end();
}

// This process's environment as a child gets it: see ToolRunner.
std::vector<std::string> child_environment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (hidden_from_children(text) || text.starts_with("PATH="))
            continue;
        entries.emplace_back(text);
    }
    if (std::getenv("PATH")) {
        std::string path = "PATH=";
        for (const std::string& folder : search_folders())
            path += (path.size() > 5 ? ":" : "") + folder;
        entries.push_back(std::move(path));
    }
    return entries;
}

// The process of one run and its three pipes, seen from this side.
struct Child {
    Pipe in, out, err;
    pid_t pid = -1;
    std::size_t written = 0;
    bool out_open = true;
    bool err_open = true;
};

// Starts {path} with the request's arguments on {child}'s pipes; the reason when it cannot be started.
std::optional<std::string> spawn(const ToolRequest& request, const std::string& path, Child& child) {
    if (!child.in.ok() || !child.out.ok() || !child.err.ok())
        return std::string("cannot create pipes: ") + std::strerror(errno);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child.in.read_end(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child.out.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, child.err.write_end(), STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child must not inherit a blocked SIGPIPE or ignored signals from whatever thread starts it.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& arg : request.args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment = child_environment();
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    const int spawn_error = posix_spawn(&child.pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0)
        return request.program + ": " + std::strerror(spawn_error);

    child.in.close_read();
    child.out.close_write();
    child.err.close_write();
    set_nonblocking(child.in.write_end());
    set_nonblocking(child.out.read_end());
    set_nonblocking(child.err.read_end());
    if (request.input.empty())
        child.in.close_write();
    return std::nullopt;
}

// Writes as much of {input} as the pipe takes now, and closes it once all is written.
void feed(Child& child, const std::string& input) {
    if (child.in.write_end() < 0)
        return;
    const SigpipeGuard guard;
    while (child.written < input.size()) {
        const ssize_t n = ::write(child.in.write_end(), input.data() + child.written, input.size() - child.written);
        if (n > 0) {
            child.written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // The child closed its input early: the rest of the data is of no use to it.
        child.written = input.size();
    }
    if (child.written >= input.size())
        child.in.close_write();
}

// One round of waiting for any pipe to stir, for at most {timeout_ms}, then reading and writing what it can.
void exchange(Child& child, const std::string& input, ToolResult& result, int timeout_ms) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    if (child.out_open)
        fds[count++] = {child.out.read_end(), POLLIN, 0};
    if (child.err_open)
        fds[count++] = {child.err.read_end(), POLLIN, 0};
    if (child.in.write_end() >= 0)
        fds[count++] = {child.in.write_end(), POLLOUT, 0};
    if (count > 0)
        poll(fds.data(), count, timeout_ms);
    else
        // Both pipes are closed: the child is ending and only its exit status is still to come.
        usleep(200);

    if (child.out_open)
        child.out_open = drain(child.out.read_end(), result.out);
    if (child.err_open)
        child.err_open = drain(child.err.read_end(), result.err);
    feed(child, input);
}

// Moves the input and the output until the child ends, or kills it at the deadline. The child's wait status.
int pump(const ToolRequest& request, Child& child, ToolResult& result) {
    const auto deadline = request.time_limit ? std::optional(Clock::now() + *request.time_limit) : std::nullopt;
    int status = 0;
    for (;;) {
        if (waitpid(child.pid, &status, WNOHANG) == child.pid)
            return status;
        if (deadline && Clock::now() >= *deadline) {
            kill(child.pid, SIGKILL);
            waitpid(child.pid, &status, 0);
            result.timed_out = true;
            return status;
        }
        // The child's end is learnt by polling waitpid, so the wait is short even when no pipe stirs (a grandchild
        // may hold the pipes open for as long as it likes).
        int timeout_ms = 5;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, timeout_ms));
        }
        exchange(child, request.input, result, timeout_ms);
    }
}

// Takes what the ended child left in its pipes, and its exit status.
void collect(Child& child, int status, ToolResult& result) {
    if (child.out_open)
        drain(child.out.read_end(), result.out);
    if (child.err_open)
        drain(child.err.read_end(), result.err);
    if (!result.timed_out && WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
}

class PosixToolRunner : public ToolRunner {
public:
    ToolResult run(const ToolRequest& request) override {
        ToolResult result;
        const std::optional<std::string> path = find_program(request.program);
        if (!path) {
            result.start_error = request.program + ": " + std::strerror(ENOENT);
            return result;
        }
        Child child;
        if (std::optional<std::string> error = spawn(request, *path, child)) {
            result.start_error = std::move(*error);
            return result;
        }
        result.started = true;
        const int status = pump(request, child, result);
        collect(child, status, result);
        return result;
    }

    bool is_installed(const std::string& program) override { return find_program(program).has_value(); }
};

} // namespace

ToolRunner& system_tool_runner() {
    static PosixToolRunner runner;
    return runner;
}

} // namespace ozmi
