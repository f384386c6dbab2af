#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ozmi {

struct ProcessEntry {
    int pid = 0;
    // The executable's file name, as the system reports it.
    std::string name;
};

// The running processes.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Whether processes can be listed here at all.
    virtual bool available() const = 0;

    // Calls {visit} for every process that can be inspected, one at a time; processes that end or may not be
    // read during the walk are passed over. Throws std::runtime_error when the walk fails, possibly part-way.
    virtual void for_each_process(const std::function<void(const ProcessEntry&)>& visit) const = 0;

    // The name of process {pid}; none when it has ended or may not be inspected.
    virtual std::optional<std::string> process_name(int pid) const = 0;

    // Whether process {pid} is still running, as process_name would find it; cheaper than reading the name where
    // the system allows.
    virtual bool is_running(int pid) const { return process_name(pid).has_value(); }
};

// The system's process table (/proc on Linux).
const ProcessTable& system_process_table();

} // namespace ozmi
