#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ozmi {

// For each of {speech_log_ids}, the priority of the newest task made from that utterance: the first match in the
// order of Database::get_all_tasks (newest creation time first, then newest id), "medium" for a task stored
// without one. Utterances that produced no task are absent. One statement for the whole page, on a connection of
// its own; nothing, logged with its context, when the read fails.
std::optional<std::map<std::int64_t, std::string>>
newest_task_priorities(const std::string& db_path, const std::vector<std::int64_t>& speech_log_ids);

// For each of {task_ids}, that task's priority, "medium" for one stored without. Tasks that no longer exist are
// absent. The same rules as above for the connection and for failures.
std::optional<std::map<std::int64_t, std::string>>
linked_task_priorities(const std::string& db_path, const std::vector<std::int64_t>& task_ids);

} // namespace ozmi
