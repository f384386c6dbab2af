#pragma once

#include "platform/clipboard.h"
#include "platform/external_tool.h"
#include "platform/process_table.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ozmi::test {

// A tool runner that answers from a table of canned results and records every request. A command line with
// no canned result could not be started, as a program that is not installed.
class CannedToolRunner : public ToolRunner {
public:
    // {command_line} is the program and its arguments joined by single blanks ("xdotool getwindowpid 7").
    void answer(const std::string& command_line, ToolResult result);
    // Shorthand: started, exit status {exit_code}, standard output {out}.
    void answer(const std::string& command_line, const std::string& out, int exit_code = 0);
    // The answer to every command line without one of its own (instead of "could not be started").
    void answer_any(const std::string& out, int exit_code = 0);
    // Installed programs for is_installed; programs with a canned answer count as installed too.
    void install(const std::string& program);
    // Runs for each request before it is answered (a fake clipboard tool's effect, for one).
    void on_request(std::function<void(const ToolRequest&)> hook);

    ToolResult run(const ToolRequest& request) override;
    bool is_installed(const std::string& program) override;

    std::vector<ToolRequest> requests() const;
    std::vector<std::string> command_lines() const;

    static std::string command_line(const ToolRequest& request);

private:
    mutable std::mutex mutex_;
    std::map<std::string, ToolResult> answers_;
    std::optional<ToolResult> fallback_;
    std::set<std::string> installed_;
    std::vector<ToolRequest> requests_;
    std::function<void(const ToolRequest&)> hook_;
};

// A process table with the processes a test lists.
class CannedProcessTable : public ProcessTable {
public:
    std::vector<ProcessEntry> processes;
    bool is_available = true;
    // The walk throws after visiting this many entries; -1: never.
    int fail_after = -1;

    bool available() const override { return is_available; }
    void for_each_process(const std::function<void(const ProcessEntry&)>& visit) const override;
    std::optional<std::string> process_name(int pid) const override;
};

// A clipboard held in memory, with the text a copy would put on it, and a primary selection beside it unless
// told to be a desktop without one.
class CannedClipboard : public Clipboard {
public:
    std::string get_text() override;
    void set_text(const std::string& text) override;
    std::optional<std::string> get_primary_selection() override;
    std::optional<std::uint64_t> change_count() override;
    std::optional<std::string> focused_terminal() override;

    // Nothing: the desktop keeps no primary selection. It starts as an empty one.
    void set_primary(std::optional<std::string> text);
    // Whether change_count answers; it counts every write, set_contents included.
    void count_changes(bool counted);
    void set_focused_terminal(std::optional<std::string> window_class);
    int primary_reads() const;

    void set_contents(const std::string& text);
    std::string contents() const;
    std::vector<std::string> writes() const;
    // get_text and set_text throw ClipboardError with {message}, as for a tool that cannot be started.
    void fail_with(const std::string& message);

private:
    mutable std::mutex mutex_;
    std::string text_;
    std::vector<std::string> writes_;
    std::string failure_;
    std::optional<std::string> primary_ = std::string();
    int primary_reads_ = 0;
    bool counted_ = false;
    std::uint64_t changes_ = 0;
    std::optional<std::string> terminal_;
};

} // namespace ozmi::test
