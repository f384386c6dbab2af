#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class QThread;

namespace ozmi::speech {

struct LocalServerOptions {
    // The interpreter and what it runs: the server script and its arguments.
    std::filesystem::path python;
    std::vector<std::string> arguments;
    // Makes the Python environment that {python} belongs to when it is missing, with {python}'s environment folder
    // as its one argument; empty: nothing is set up, and a missing interpreter is an error.
    std::filesystem::path setup;
    std::filesystem::path environment_folder;
    // The environment is there but was made for other package versions: it is made again before the start.
    bool needs_setup = false;
    // The waits before the restarts after a crash, the last one repeated; a server that answered for
    // {stable_after} starts over at the first.
    std::vector<std::chrono::milliseconds> restart_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                          std::chrono::seconds(5), std::chrono::seconds(10),
                                                          std::chrono::seconds(30)};
    // After a fetch that failed (no network, say), the next try waits this long.
    std::chrono::milliseconds fetch_retry{std::chrono::minutes(2)};
    std::chrono::milliseconds stable_after{std::chrono::minutes(1)};
};

// Where the running server answers, and the secret that every request must carry as its bearer token.
struct LocalEndpoint {
    std::string base_url;
    std::string secret;
};

// Ozmi's local speech server as a child process: started once, in the background; waited for until it says it
// answers; started again with a growing pause when it dies; ended with Ozmi. It listens on 127.0.0.1 on a port of
// its own choosing and takes only requests that carry the secret made here for each start. The child and its
// output are looked after on a thread of this object's own.
class LocalSpeechServer {
public:
    // {report} gets what the user should see in the live log: the set-up, the fetch's progress, readiness, faults.
    using Report = std::function<void(const std::string& message)>;

    LocalSpeechServer(LocalServerOptions options, Report report);
    // Stops the child and waits for its end.
    ~LocalSpeechServer();

    LocalSpeechServer(const LocalSpeechServer&) = delete;
    LocalSpeechServer& operator=(const LocalSpeechServer&) = delete;

    // Begins setting up and starting the server, unless that is under way or done; returns at once.
    void start();
    // The server's address once it answers, waiting up to {timeout} (and starting it first when needed). None
    // when it cannot be used now, with the reason in {why}: the model cannot be read or fetched, or the server did
    // not come up in time.
    std::optional<LocalEndpoint> wait_ready(std::chrono::milliseconds timeout, std::string* why = nullptr);
    // Ends the child: its input closes, which it answers by ending; killed when it has not after two seconds.
    void stop();

    // The running child's process id, 0 when there is none; for tests and figures.
    long long process_id() const;
    // How many times a server process was started.
    int starts() const;

private:
    enum class State { Idle, SettingUp, Starting, Ready, Restarting, FetchFailed, Failed, Stopped };
    class Worker;

    void _set(State state, std::string why = {});
    void _report(const std::string& message) const;

    LocalServerOptions options_;
    Report report_;
    std::unique_ptr<QThread> thread_;
    Worker* worker_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    State state_ = State::Idle;
    std::string why_;
    LocalEndpoint endpoint_;
    long long pid_ = 0;
    int starts_ = 0;
};

} // namespace ozmi::speech
