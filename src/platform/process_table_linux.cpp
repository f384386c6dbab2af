#include "platform/process_table.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace ozmi {

namespace {

namespace fs = std::filesystem;

// The kernel keeps only the first 15 bytes of a process's name.
constexpr std::size_t COMM_LENGTH = 15;

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

class ProcFsTable : public ProcessTable {
public:
    bool available() const override {
        std::error_code error;
        return fs::is_directory("/proc/self", error);
    }

    void for_each_process(const std::function<void(const ProcessEntry&)>& visit) const override {
        std::error_code error;
        fs::directory_iterator it("/proc", error);
        if (error)
            throw std::runtime_error("cannot read /proc: " + error.message());
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            const std::string entry = it->path().filename().string();
            if (entry.empty() ||
                !std::all_of(entry.begin(), entry.end(), [](unsigned char c) { return std::isdigit(c); }))
                continue;
            const int pid = std::stoi(entry);
            if (auto name = process_name(pid))
                visit({pid, std::move(*name)});
        }
        if (error)
            throw std::runtime_error("cannot walk /proc: " + error.message());
    }

    // One system call instead of reading /proc. A process of another user answers EPERM: it runs, and its name
    // is readable all the same.
    bool is_running(int pid) const override { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

    std::optional<std::string> process_name(int pid) const override {
        if (pid <= 0)
            return std::nullopt;
        const fs::path folder = fs::path("/proc") / std::to_string(pid);
        auto comm = read_small_file(folder / "comm");
        if (!comm)
            return std::nullopt;
        if (!comm->empty() && comm->back() == '\n')
            comm->pop_back();
        if (comm->size() < COMM_LENGTH)
            return comm;
        // A cut name: the first word of the command line gives the whole file name when it starts the same way.
        if (auto cmdline = read_small_file(folder / "cmdline")) {
            const std::string first = cmdline->substr(0, cmdline->find('\0'));
            const std::string base = fs::path(first).filename().string();
            if (base.size() > comm->size() && base.compare(0, comm->size(), *comm) == 0)
                return base;
        }
        return comm;
    }
};

} // namespace

const ProcessTable& system_process_table() {
    static const ProcFsTable table;
    return table;
}

} // namespace ozmi
