#include "ui/notes/action_priority.h"

#include "store/connection.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <set>

namespace ozmi {

namespace {

// Runs {sql_head} with "IN (?, ...)" over the distinct {ids} appended, and reads (id, priority) rows.
std::optional<std::map<std::int64_t, std::string>> read_priorities(const std::string& db_path,
                                                                   const std::vector<std::int64_t>& ids,
                                                                   const std::string& sql_head,
                                                                   const std::string& sql_tail) {
    std::map<std::int64_t, std::string> priorities;
    const std::set<std::int64_t> wanted(ids.begin(), ids.end());
    if (wanted.empty())
        return priorities;
    try {
        // Only the placeholders are put into the text; the ids are bound.
        std::string placeholders;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            placeholders += i == 0 ? "?" : ", ?";
        SQLite::Database connection = store_detail::open_connection(db_path);
        SQLite::Statement select(connection, sql_head + "(" + placeholders + ")" + sql_tail);
        int index = 1;
        for (const std::int64_t id : wanted)
            select.bind(index++, id);
        while (select.executeStep()) {
            const SQLite::Column priority = select.getColumn(1);
            const std::string text = priority.isNull() ? std::string() : priority.getString();
            priorities[select.getColumn(0).getInt64()] = text.empty() ? "medium" : text;
        }
        return priorities;
    } catch (...) {
        store_detail::report_failure("looking up action priorities");
        return std::nullopt;
    }
}

} // namespace

std::optional<std::map<std::int64_t, std::string>>
newest_task_priorities(const std::string& db_path, const std::vector<std::int64_t>& speech_log_ids) {
    // The ranking's order is get_all_tasks' order, so the first row of each utterance is the task the full scan
    // would have found.
    return read_priorities(db_path, speech_log_ids,
                           "SELECT speech_log_id, priority FROM ("
                           " SELECT speech_log_id, priority,"
                           " ROW_NUMBER() OVER (PARTITION BY speech_log_id ORDER BY created_at DESC, id DESC) AS newest"
                           " FROM tasks WHERE speech_log_id IN ",
                           ") WHERE newest = 1");
}

std::optional<std::map<std::int64_t, std::string>>
linked_task_priorities(const std::string& db_path, const std::vector<std::int64_t>& task_ids) {
    return read_priorities(db_path, task_ids, "SELECT id, priority FROM tasks WHERE id IN ", "");
}

} // namespace ozmi
