#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ozmi::test {

// A fresh folder under the system's temporary folder, removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable of this process (removes it, for an empty optional) while the object lives.
class ScopedVariable {
public:
    ScopedVariable(std::string name, const std::optional<std::string>& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Makes the process's logger write to app_log.txt in {folder}; returns that file's path.
std::filesystem::path log_into(const std::filesystem::path& folder);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
std::vector<std::string> read_lines(const std::filesystem::path& path);
// How many lines of {path} hold {text}; 0 for a missing file.
int count_lines_with(const std::filesystem::path& path, const std::string& text);

// The permission bits of {path} itself (a symbolic link is not followed), as in 0600; -1 when it is missing.
int file_mode(const std::filesystem::path& path);

// Sets the process's umask for its lifetime and restores the one before.
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned previous_;
};

// The umasks and starting points under which a file Ozmi keeps private is checked: new under the usual umask,
// new under one that would take the owner's own write bit away, and one left open to all by an older build.
struct PrivacyCase {
    const char* name;
    unsigned umask;
    bool left_by_an_older_build;
};
const std::vector<PrivacyCase>& privacy_cases();

// Whether the tests run as root, for whom file permissions do not hold.
bool running_as_root();

// The id of an unprivileged user to run a child as, so that permission checks hold for it even when the tests
// run as root.
unsigned unprivileged_uid();

struct ProcessOptions {
    std::vector<std::string> args;
    std::filesystem::path working_directory;
    // Set on top of the test's own environment; an empty optional removes the variable.
    std::map<std::string, std::optional<std::string>> environment;
    std::chrono::milliseconds timeout{30000};
    // Run the child as unprivileged_uid() (only when the tests run as root).
    bool unprivileged = false;
    // Standard output is a pipe whose reading end is closed before the child starts: every write to it breaks.
    bool broken_standard_output = false;
};

struct ProcessResult {
    int exit_code = -1;        // the exit status, or -1 when the child was ended by a signal
    int signal = 0;            // the signal that ended it, or 0
    bool timed_out = false;    // the child was killed after the time-out
    std::string out;
    std::string err;
};

// Runs {program} to its end (or the time-out) and collects its output.
ProcessResult run_process(const std::filesystem::path& program, const ProcessOptions& options = {});

// A child left running while the test goes on; killed at destruction if still running.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const ProcessOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int pid() const { return pid_; }
    void send_signal(int signal) const;
    // Waits for the end; collects what the child printed to standard output and standard error.
    ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));
    // Reads what standard output holds so far without blocking.
    std::string read_available_out();

private:
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    bool finished_ = false;
};

void sleep_for_poll();

// Polls {condition} every 20 ms until it holds or {timeout} passes; returns whether it held.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        sleep_for_poll();
    }
    return true;
}

} // namespace ozmi::test
