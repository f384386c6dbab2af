/*
 * Replaces external commands, the process list and the clipboard with data that a test sets, so
 * code built on them runs without a desktop. A tool request is recorded, shown to the hook, then
 * answered by its exact command line, by the fallback, or as a program that could not be started.
 * The runner and the clipboard each guard their state with a mutex, so a test may change or read
 * it while another thread uses the fake. The process table has no lock and must be filled before
 * other threads walk it.
 */
#include "canned_tools.h"

namespace ozmi::test {

void CannedToolRunner::answer(const std::string& command_line, ToolResult result) {
    std::lock_guard lock(mutex_);
    answers_[command_line] = std::move(result);
}

// Leaves the locking to the other overload, because the mutex is not recursive.
void CannedToolRunner::answer(const std::string& command_line, const std::string& out, int exit_code) {
    ToolResult result;
    result.started = true;
    result.exit_code = exit_code;
    result.out = out;
    answer(command_line, result);
}

void CannedToolRunner::answer_any(const std::string& out, int exit_code) {
    ToolResult result;
    result.started = true;
    result.exit_code = exit_code;
    result.out = out;
    std::lock_guard lock(mutex_);
    fallback_ = result;
}

void CannedToolRunner::install(const std::string& program) {
    std::lock_guard lock(mutex_);
    installed_.insert(program);
}

void CannedToolRunner::on_request(std::function<void(const ToolRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// Arguments are not quoted, so one argument "a b" gives the same key as the two arguments "a" and
// "b".
std::string CannedToolRunner::command_line(const ToolRequest& request) {
    std::string line = request.program;
    for (const auto& arg : request.args)
        line += " " + arg;
    return line;
}

ToolResult CannedToolRunner::run(const ToolRequest& request) {
    std::function<void(const ToolRequest&)> hook;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // The hook is copied and called without the lock, so it may itself call answer or
        // requests. The lookup follows it, so an answer set by the hook already serves this
        // request.
        hook = hook_;
    }
    if (hook)
        hook(request);
    std::lock_guard lock(mutex_);
    const auto it = answers_.find(command_line(request));
    if (it != answers_.end())
        return it->second;
    if (fallback_)
        return *fallback_;
    ToolResult missing;
    missing.start_error = request.program + ": No such file or directory";
    return missing;
}

bool CannedToolRunner::is_installed(const std::string& program) {
    std::lock_guard lock(mutex_);
    if (installed_.count(program))
        return true;
    // The program is the text up to the first blank: "xdotool getwindowpid 7" counts for xdotool.
    // Without a blank the whole line is compared. Results that did not start do not count, nor
    // does the fallback.
    for (const auto& [line, result] : answers_) {
        if (result.started && line.substr(0, line.find(' ')) == program)
            return true;
    }
    return false;
}

std::vector<ToolRequest> CannedToolRunner::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<std::string> CannedToolRunner::command_lines() const {
    std::vector<std::string> lines;
    // requests() takes the lock and returns a copy, so locking here too would deadlock.
    for (const auto& request : requests())
        lines.push_back(command_line(request));
    return lines;
}

void CannedProcessTable::for_each_process(const std::function<void(const ProcessEntry&)>& visit) const {
    int visited = 0;
    for (const auto& process : processes) {
        // With fail_after at 2 and three processes, two are visited and the third throws. A value
        // equal to or above the number of processes never throws.
        if (visited == fail_after)
            throw std::runtime_error("the process walk failed part-way");
        visit(process);
        ++visited;
    }
}

std::optional<std::string> CannedProcessTable::process_name(int pid) const {
    for (const auto& process : processes) {
        if (process.pid == pid)
            return process.name;
    }
    return std::nullopt;
}

std::string CannedClipboard::get_text() {
    std::lock_guard lock(mutex_);
    if (!failure_.empty())
        throw ClipboardError(failure_);
    return text_;
}

void CannedClipboard::set_text(const std::string& text) {
    std::lock_guard lock(mutex_);
    // Throwing first leaves the text, the list of writes and the change count as they were. An
    // empty message in fail_with ends the failing.
    if (!failure_.empty())
        throw ClipboardError(failure_);
    text_ = text;
    writes_.push_back(text);
    ++changes_;
}

// Acts as a copy made by another program: it raises the change count but is not listed in writes,
// and it works even while failures are set.
void CannedClipboard::set_contents(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
    ++changes_;
}

std::optional<std::string> CannedClipboard::get_primary_selection() {
    std::lock_guard lock(mutex_);
    if (!failure_.empty())
        throw ClipboardError(failure_);
    ++primary_reads_;
    return primary_;
}

std::optional<std::uint64_t> CannedClipboard::change_count() {
    std::lock_guard lock(mutex_);
    // Changes are counted even while this answers nothing, so switching it on later shows the full
    // count.
    return counted_ ? std::optional<std::uint64_t>(changes_) : std::nullopt;
}

std::optional<std::string> CannedClipboard::focused_terminal() {
    std::lock_guard lock(mutex_);
    return terminal_;
}

void CannedClipboard::set_primary(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    primary_ = std::move(text);
}

void CannedClipboard::count_changes(bool counted) {
    std::lock_guard lock(mutex_);
    counted_ = counted;
}

void CannedClipboard::set_focused_terminal(std::optional<std::string> window_class) {
    std::lock_guard lock(mutex_);
    terminal_ = std::move(window_class);
}

int CannedClipboard::primary_reads() const {
    std::lock_guard lock(mutex_);
    return primary_reads_;
}

std::string CannedClipboard::contents() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::vector<std::string> CannedClipboard::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void CannedClipboard::fail_with(const std::string& message) {
    std::lock_guard lock(mutex_);
    failure_ = message;
}

} // namespace ozmi::test
