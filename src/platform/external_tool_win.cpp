// External programs on Windows: CreateProcessW with the three standard streams on pipes and a deadline. The
// program's side of each pipe is the only handle the child inherits, and the program's side is overlapped, so one
// thread feeds the input, collects both outputs and watches the clock without ever blocking on a pipe.
#include "platform/external_tool.h"
#include "base/win32_text.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cwchar>
#include <cwctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ozmi {

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD PIPE_BUFFER = 64 * 1024;

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = other.handle_;
            other.handle_ = nullptr;
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset() {
        if (handle_)
            CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// Anonymous pipes cannot be overlapped, so each stream is a one-instance named pipe with a name no one else
// uses. Remote clients are refused: the pipe is for the child alone.
struct ChildPipe {
    Handle ours;
    Handle theirs;
};

std::optional<ChildPipe> make_pipe(bool child_reads) {
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\ozmi-tool-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial.fetch_add(1));
    const DWORD direction = child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    Handle ours(CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 PIPE_BUFFER, PIPE_BUFFER, 0, nullptr));
    if (!ours)
        return std::nullopt;
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle theirs(CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0, &inheritable,
                              OPEN_EXISTING, 0, nullptr));
    if (!theirs)
        return std::nullopt;
    return ChildPipe{std::move(ours), std::move(theirs)};
}

// One direction of one pipe with at most one overlapped transfer in flight.
class Transfer {
public:
    Transfer() {
        overlapped_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        event_ = Handle(overlapped_.hEvent);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { close(); }

    void attach(Handle pipe) { pipe_ = std::move(pipe); }
    bool open() const { return static_cast<bool>(pipe_); }
    bool pending() const { return pending_; }
    HANDLE event() const { return overlapped_.hEvent; }

    // Starts reading into the buffer; false once the other side has gone.
    bool start_read() {
        if (!open() || pending_)
            return open();
        ResetEvent(overlapped_.hEvent);
        if (ReadFile(pipe_.get(), buffer_.data(), static_cast<DWORD>(buffer_.size()), nullptr, &overlapped_) ||
            GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return true;
        }
        close();
        return false;
    }

    // Starts writing {data}; false once the other side has gone.
    bool start_write(std::string_view data) {
        if (!open() || pending_)
            return open();
        ResetEvent(overlapped_.hEvent);
        const auto size = static_cast<DWORD>(std::min<std::size_t>(data.size(), PIPE_BUFFER));
        if (WriteFile(pipe_.get(), data.data(), size, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING) {
            pending_ = true;
            return true;
        }
        close();
        return false;
    }

    // The bytes the finished transfer moved; none while it is still running. A broken pipe closes the transfer
    // and counts as zero bytes.
    std::optional<DWORD> finish(bool wait) {
        if (!pending_)
            return 0;
        DWORD moved = 0;
        if (GetOverlappedResult(pipe_.get(), &overlapped_, &moved, wait ? TRUE : FALSE)) {
            pending_ = false;
            return moved;
        }
        if (GetLastError() == ERROR_IO_INCOMPLETE)
            return std::nullopt;
        pending_ = false;
        close();
        return 0;
    }

    std::string_view data(DWORD size) const { return {buffer_.data(), size}; }

    void close() {
        if (pending_ && pipe_) {
            CancelIoEx(pipe_.get(), &overlapped_);
            DWORD ignored = 0;
            GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
        }
        pending_ = false;
        pipe_.reset();
    }

private:
    Handle pipe_;
    Handle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
    std::array<char, 8192> buffer_{};
};

// One argument as the C runtime's command-line parser (CommandLineToArgvW) reads it back: backslashes are
// literal except before a double quote, where they must be doubled.
void append_quoted(std::wstring& line, std::wstring_view arg) {
    if (!line.empty())
        line += L' ';
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_extension(std::wstring_view name) {
    const auto dot = name.find_last_of(L'.');
    return dot != std::wstring_view::npos && name.find_first_of(L"\\/", dot) == std::wstring_view::npos;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// A drive and its root ("C:\...") or a share ("\\server\..."). "C:folder" and "\folder" are relative to a
// current folder, and so is every other form.
bool is_absolute(std::wstring_view path) {
    if (path.size() >= 3 && std::iswalpha(path[0]) && path[1] == L':' && is_separator(path[2]))
        return true;
    return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) && !is_separator(path[2]);
}

std::wstring variable(const wchar_t* name) {
    std::wstring value(32767, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    value.resize(length < value.size() ? length : 0);
    return value;
}

// The folders a bare program name is looked for in: the absolute entries of PATH. Unlike CreateProcessW's own
// search, neither the current folder nor a relative entry is looked in, so a file planted there cannot stand in
// for a system tool. Without any absolute entry, the system's own folders.
std::vector<std::wstring> search_folders() {
    std::vector<std::wstring> folders;
    const std::wstring path = variable(L"PATH");
    std::size_t begin = 0;
    while (begin <= path.size()) {
        const auto end = std::min(path.find(L';', begin), path.size());
        std::wstring folder = path.substr(begin, end - begin);
        begin = end + 1;
        // PATH entries may be quoted, to hold a semicolon.
        std::erase(folder, L'"');
        if (is_absolute(folder))
            folders.push_back(std::move(folder));
    }
    if (folders.empty()) {
        wchar_t system[MAX_PATH];
        if (const UINT length = GetSystemDirectoryW(system, MAX_PATH); length > 0 && length < MAX_PATH)
            folders.emplace_back(system, length);
        if (const UINT length = GetWindowsDirectoryW(system, MAX_PATH); length > 0 && length < MAX_PATH)
            folders.emplace_back(system, length);
    }
    return folders;
}

// The file {program} names: the file itself when it is an absolute path, else the first match in the search
// folders. A name without an extension is tried with ".exe" and ".com", the images CreateProcessW starts itself;
// scripts such as .cmd files would need a shell.
std::optional<std::wstring> find_program(const std::string& program) {
    if (program.empty())
        return std::nullopt;
    const std::wstring name = win32::widen(program);
    const auto candidates = [&](const std::wstring& base) {
        std::vector<std::wstring> result{base};
        if (!has_extension(base))
            result = {base + L".exe", base + L".com", base};
        return result;
    };
    if (name.find_first_of(L"\\/:") != std::wstring::npos) {
        if (!is_absolute(name))
            return std::nullopt;
        for (const auto& candidate : candidates(name))
            if (is_file(candidate))
                return candidate;
        return std::nullopt;
    }
    for (std::wstring folder : search_folders()) {
        if (!is_separator(folder.back()))
            folder += L'\\';
        for (const auto& candidate : candidates(folder + name))
            if (is_file(candidate))
                return candidate;
    }
    return std::nullopt;
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// This process's environment as a child gets it (see ToolRunner), as a block for CreateProcessW. The order of
// the entries, which Windows wants sorted, stays as it was.
std::wstring child_environment() {
    std::wstring block;
    wchar_t* const strings = GetEnvironmentStringsW();
    if (!strings)
        return block;
    for (const wchar_t* entry = strings; *entry; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // Entries such as "=C:=C:\folder" start with their '='.
        const std::wstring_view name = text.substr(0, text.find(L'=', 1));
        if (std::any_of(HIDDEN_FROM_CHILDREN.begin(), HIDDEN_FROM_CHILDREN.end(),
                        [&](std::string_view hidden) { return same_name(name, win32::widen(hidden)); }))
            continue;
        if (same_name(name, L"PATH")) {
            block.append(name);
            block += L'=';
            bool first = true;
            for (const std::wstring& folder : search_folders()) {
                if (!first)
                    block += L';';
                first = false;
                block += folder.find(L';') == std::wstring::npos ? folder : L'"' + folder + L'"';
            }
        } else {
            block.append(text);
        }
        block += L'\0';
    }
    FreeEnvironmentStringsW(strings);
    // An empty environment still needs its two terminating NULs.
    if (block.empty())
        block += L'\0';
    block += L'\0';
    return block;
}

// The process of one run and our sides of its three pipes.
struct Child {
    Handle process;
    Transfer input, output, errors;
    std::size_t written = 0;
};

// Starts {program} with the request's arguments on fresh pipes held by {child}, and the first transfers on them;
// the reason when it cannot be started.
std::optional<std::string> spawn(const ToolRequest& request, const std::wstring& program, Child& child) {
    auto in = make_pipe(true);
    auto out = make_pipe(false);
    auto err = make_pipe(false);
    if (!in || !out || !err)
        return "cannot create pipes: " + win32::error_text(GetLastError());

    std::wstring command_line;
    append_quoted(command_line, program);
    for (const auto& arg : request.args)
        append_quoted(command_line, win32::widen(arg));

    // Only the child's three pipe ends are inherited, even when another thread starts a program at the same
    // time with inheritable handles of its own.
    std::array<HANDLE, 3> inherited{in->theirs.get(), out->theirs.get(), err->theirs.get()};
    SIZE_T attribute_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<char> attribute_memory(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   sizeof(HANDLE) * inherited.size(), nullptr, nullptr))
        return "cannot prepare the child's handles: " + win32::error_text(GetLastError());
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in->theirs.get();
    startup.StartupInfo.hStdOutput = out->theirs.get();
    startup.StartupInfo.hStdError = err->theirs.get();
    startup.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    std::wstring environment = child_environment();
    // A console program started from a windowed one would flash up a console window of its own.
    const BOOL created = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                                        environment.data(), nullptr, &startup.StartupInfo, &process);
    const DWORD create_error = GetLastError();
    DeleteProcThreadAttributeList(attributes);
    if (!created)
        return request.program + ": " + win32::error_text(create_error);
    CloseHandle(process.hThread);
    child.process = Handle(process.hProcess);
    // Once the child holds its ends, ours are the only ones left: the pipes break when the child lets go.
    in->theirs.reset();
    out->theirs.reset();
    err->theirs.reset();

    child.input.attach(std::move(in->ours));
    child.output.attach(std::move(out->ours));
    child.errors.attach(std::move(err->ours));
    if (request.input.empty())
        child.input.close();
    child.output.start_read();
    child.errors.start_read();
    if (child.input.open())
        child.input.start_write(request.input);
    return std::nullopt;
}

// Appends what {transfer} has read so far, restarting the read each time, without waiting.
void take_output(Transfer& transfer, std::string& into) {
    while (transfer.open()) {
        const auto moved = transfer.finish(false);
        if (!moved)
            return;
        into.append(transfer.data(*moved));
        if (!transfer.start_read())
            return;
        if (WaitForSingleObject(transfer.event(), 0) != WAIT_OBJECT_0)
            return;
    }
}

// Writes on what the pipe has taken of {input}, without waiting, and closes it once all is written.
void feed(Child& child, const std::string& input) {
    while (child.input.open()) {
        const auto moved = child.input.finish(false);
        if (!moved)
            return;
        child.written += *moved;
        if (child.written >= input.size()) {
            child.input.close();
            return;
        }
        if (!child.input.start_write(std::string_view(input).substr(child.written)))
            return;
        if (WaitForSingleObject(child.input.event(), 0) != WAIT_OBJECT_0)
            return;
    }
}

// Moves the input and the output until the child ends, or terminates it at the deadline. True when it ended on
// its own.
bool pump(const ToolRequest& request, Child& child, ToolResult& result) {
    const Clock::time_point deadline = Clock::now() + request.time_limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        std::vector<HANDLE> waits{child.process.get()};
        for (const Transfer* transfer : {&child.output, &child.errors, &child.input})
            if (transfer->pending())
                waits.push_back(transfer->event());
        DWORD timeout = INFINITE;
        if (request.time_limit) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            timeout = static_cast<DWORD>(std::max<long long>(left, 0));
        }
        const DWORD woken = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
        if (woken == WAIT_TIMEOUT || woken == WAIT_FAILED) {
            // A failed wait is not expected with valid handles; the child is stopped rather than left unwatched.
            TerminateProcess(child.process.get(), 1);
            WaitForSingleObject(child.process.get(), INFINITE);
            result.timed_out = woken == WAIT_TIMEOUT;
            return false;
        }
        const bool ended = WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0;
        take_output(child.output, result.out);
        take_output(child.errors, result.err);
        feed(child, request.input);
        if (ended)
            return true;
    }
}

// Takes what the ended child left in its pipes, and its exit status.
void collect(Child& child, bool ended, ToolResult& result) {
    // What the child wrote before it ended is in the pipes already. A grandchild that still holds them is not
    // waited for.
    take_output(child.output, result.out);
    take_output(child.errors, result.err);
    child.output.close();
    child.errors.close();
    child.input.close();
    DWORD code = 0;
    if (!result.timed_out && ended && GetExitCodeProcess(child.process.get(), &code))
        result.exit_code = static_cast<int>(code);
}

class Win32ToolRunner : public ToolRunner {
public:
    ToolResult run(const ToolRequest& request) override {
        ToolResult result;
        const auto program = find_program(request.program);
        if (!program) {
            result.start_error = request.program + ": " + win32::error_text(ERROR_FILE_NOT_FOUND);
            return result;
        }
        Child child;
        if (std::optional<std::string> error = spawn(request, *program, child)) {
            result.start_error = std::move(*error);
            return result;
        }
        result.started = true;
        const bool ended = pump(request, child, result);
        collect(child, ended, result);
        return result;
    }

    bool is_installed(const std::string& program) override { return find_program(program).has_value(); }
};

} // namespace

ToolRunner& system_tool_runner() {
    static Win32ToolRunner runner;
    return runner;
}

} // namespace ozmi
