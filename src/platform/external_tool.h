#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ozmi {

struct ToolRequest {
    // Looked up on PATH when it holds no slash. Started directly, never through a shell.
    std::string program;
    std::vector<std::string> args;
    // After this the child is killed and reaped; none: wait for its end however long it takes.
    std::optional<std::chrono::milliseconds> time_limit;
    // Written to the child's standard input, which is then closed. Data only: it never reaches a command line.
    std::string input;
};

struct ToolResult {
    bool started = false;
    bool timed_out = false;
    // The exit status; -1 when the child did not end on its own.
    int exit_code = -1;
    std::string out;
    std::string err;
    // Why the program could not be started; empty otherwise.
    std::string start_error;

    // Started, ended in time, exit status 0: what the application tracker counts as having produced output.
    bool succeeded() const { return started && !timed_out && exit_code == 0; }
};

// Runs external programs with their output captured.
class ToolRunner {
public:
    virtual ~ToolRunner() = default;

    // Runs {request} to the end of the child it started. Output written after that by a grandchild that keeps
    // the pipes open is not waited for. Never throws for a failure of the child; see ToolResult.
    virtual ToolResult run(const ToolRequest& request) = 0;

    // Whether {program} names an executable file on PATH (or is one, when it holds a slash).
    virtual bool is_installed(const std::string& program) = 0;
};

// The process's runner: posix_spawn with pipes and a deadline.
ToolRunner& system_tool_runner();

} // namespace ozmi
