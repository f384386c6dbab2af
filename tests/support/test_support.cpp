/*
 * Gives tests temporary folders, scoped changes to environment and umask, small file helpers and a
 * way to run programs as child processes. The scoped types record the old state on construction
 * and put it back on destruction. ChildProcess forks with its output on two pipes, which wait()
 * keeps emptying until the child exits or the time is up; run_process does all of this in one
 * call.
 */
#include "support/test_support.h"

#include "base/logger.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ozmi::test {

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, which then holds the real
    // path.
    std::string pattern = (std::filesystem::temp_directory_path() / "ozmi-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    // Children that run unprivileged must reach what the test puts here.
    std::filesystem::permissions(path_, std::filesystem::perms::all);
}

// The old value is copied before the change, since setenv may invalidate the pointer getenv
// returned. No value means the variable is removed.
ScopedVariable::ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* previous = std::getenv(name_.c_str()))
        previous_ = previous;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedVariable::~ScopedVariable() {
    // A variable that did not exist before is removed again, not left behind empty.
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TempDir::~TempDir() {
    // Errors are collected here because a destructor must not throw.
    std::error_code ignored;
    // A test may have taken the write bits away; give them back so that everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // Runs before the iterator advances, so a closed directory is opened up before the
        // iterator tries to enter it.
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path log_into(const std::filesystem::path& folder) {
    LogPlacement placement = LogPlacement::current();
    placement.development_run = true;
    placement.source_folder = folder;
    return initialize_logging("app_log.txt", placement).log_file_path();
}

std::string read_file(const std::filesystem::path& path) {
    // A file that cannot be opened reads as an empty text, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    // A final newline adds no empty line: "a\nb\n" gives two lines.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int count_lines_with(const std::filesystem::path& path, const std::string& text) {
    int count = 0;
    for (const auto& line : read_lines(path))
        count += line.find(text) != std::string::npos;
    return count;
}

int file_mode(const std::filesystem::path& path) {
    struct stat info {};
    // lstat reports on a symbolic link itself, not on its target.
    if (lstat(path.c_str(), &info) != 0)
        return -1;
    // Drops the file type and keeps the permission, set-id and sticky bits, so -1 cannot be
    // mistaken for a mode.
    return static_cast<int>(info.st_mode & 07777);
}

// The umask belongs to the whole process, so other threads creating files are affected as well.
ScopedUmask::ScopedUmask(unsigned mask) : previous_(umask(static_cast<mode_t>(mask))) {}

ScopedUmask::~ScopedUmask() {
    umask(static_cast<mode_t>(previous_));
}

const std::vector<PrivacyCase>& privacy_cases() {
    static const std::vector<PrivacyCase> cases = {
        {"new, umask 022", 022, false},
        {"new, umask 0277", 0277, false},
        {"existing, umask 022", 022, true},
    };
    return cases;
}

bool running_as_root() { return geteuid() == 0; }

unsigned unprivileged_uid() {
    if (const passwd* nobody = getpwnam("nobody"))
        return nobody->pw_uid;
    return 65534;
}

void sleep_for_poll() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

namespace {

std::vector<std::string> build_environment(const ProcessOptions& options) {
    // A map holds one entry per name, so an option replaces an inherited variable instead of
    // adding a second one.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        // Splits at the first equals sign: "A=b=c" becomes A with the value "b=c".
        const auto equals = text.find('=');
        if (equals != std::string_view::npos)
            merged[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    for (const auto& [name, value] : options.environment) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> result;
    for (const auto& [name, value] : merged)
        result.push_back(name + "=" + value);
    return result;
}

// Reads until the end of the pipe or an error. The descriptor must be non-blocking, so that an
// empty pipe counts as an error and ends the loop instead of hanging it.
void drain(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            into.append(buffer, static_cast<size_t>(n));
        else
            break;
    }
}

} // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const ProcessOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // The pipe ends close by themselves at execve, while the copies dup2 makes below stay open as
    // the child's output.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // Everything the child needs is prepared before fork: after it, only async-signal-safe calls are allowed.
    std::vector<std::string> args{program.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // These pointers refer into args, so args must be complete by now and stay unchanged until
    // execve.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = build_environment(options);
    std::vector<char*> envp;
    for (auto& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string cwd = options.working_directory.string();
    // Switching users takes root, so otherwise the child keeps the user of the test.
    const bool drop = options.unprivileged && running_as_root();
    const uid_t uid = unprivileged_uid();
    if (options.broken_standard_output) {
        // With no reader left, the child's writes to standard output fail from the start.
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        const int null_in = open("/dev/null", O_RDONLY);
        dup2(null_in, STDIN_FILENO);
        // Puts the child in its own process group, away from signals sent to the group of the
        // test, such as Ctrl-C.
        setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        // The user id goes last: after giving up root, the child could no longer change its
        // groups.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0))
            _exit(126);
        execve(argv[0], argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the exit handlers and unflushed buffers
        // copied from the test process.
        _exit(127);
    }
    // While the parent held these write ends, it would not see the pipes end.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    fcntl(err_fd_, F_SETFL, O_NONBLOCK);
}

ChildProcess::~ChildProcess() {
    if (!finished_ && pid_ > 0) {
        // Kills and reaps a child nobody waited for, so that no process outlives the test.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
        close(out_fd_);
    if (err_fd_ >= 0)
        close(err_fd_);
}

void ChildProcess::send_signal(int signal) const {
    // Once reaped, the process id may belong to another process.
    if (!finished_)
        kill(pid_, signal);
}

std::string ChildProcess::read_available_out() {
    drain(out_fd_, out_);
    drain(err_fd_, err_);
    // Returns all output so far, not just the new part. Emptying the error pipe too keeps the
    // child from blocking on it.
    return out_;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds timeout) {
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Emptied on every round, because a child that fills a pipe would block and not exit.
        drain(out_fd_, out_);
        drain(err_fd_, err_);
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.timed_out = true;
            kill(pid_, SIGKILL);
            // Waits without WNOHANG, as a killed child is sure to end; status then tells of the
            // signal.
            waitpid(pid_, &status, 0);
            break;
        }
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        // Wakes on output, or after 20 ms to look again for the exit and the deadline.
        poll(fds, 2, 20);
    }
    finished_ = true;
    // Grandchildren may still hold the pipes; read what is there without waiting for them.
    drain(out_fd_, out_);
    // Picks up what the child wrote between the last round and its exit.
    drain(err_fd_, err_);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = out_;
    result.err = err_;
    return result;
}

ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options) {
    ChildProcess child(program, options);
    return child.wait(options.timeout);
}

} // namespace ozmi::test
