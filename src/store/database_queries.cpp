// The reading and marking operations over utterances, tasks, actions and the run ledger.

#include "store/connection.h"
#include "store/database.h"

#include <algorithm>
#include <stdexcept>
#include <cstdint>
#include <string>
#include <utility>

namespace ozmi {

using store_detail::report_failure;

namespace {

// ---------------------------------------------------------------------------------------------------------------
// Reading rows into records

std::string text_or_empty(const SQLite::Column& column) {
    // A record's text fields hold plain strings, so a NULL column and an empty one look the same
    // to the callers of the record readers below.
    return column.isNull() ? std::string() : column.getString();
}

// NULL and the empty text both read as the column's word for "not given".
std::string word_or(const SQLite::Column& column, const char* fallback) {
    std::string text = text_or_empty(column);
    return text.empty() ? std::string(fallback) : text;
}

// NULL stays apart from 0 here, because these columns hold links to other rows: no value means the
// row is linked to nothing, while 0 would pass for an id.
std::optional<std::int64_t> integer_or_none(const SQLite::Column& column) {
    if (column.isNull())
        return std::nullopt;
    return column.getInt64();
}

// read_speech takes its columns by position, so this order is binding. The utterance statements
// further down spell out the same four columns and have to change together with it.
constexpr const char* speech_columns = "id, speech_text, application_name, timestamp";

SpeechRecord read_speech(const SQLite::Statement& row) {
    return {row.getColumn(0).getInt64(), text_or_empty(row.getColumn(1)), text_or_empty(row.getColumn(2)),
            text_or_empty(row.getColumn(3))};
}

// The order matches positions 0 to 9 in read_task. select_all_tasks_sql repeats the list by hand
// for the same reader, so a new column has to go into both, at the same place.
constexpr const char* task_columns =
    "id, speech_log_id, title, description, priority, status, category, due_date, completed, created_at";

// The words put in for a missing priority, status and category are the default arguments of
// save_task, so a row without them reads like one saved with the defaults.
TaskRecord read_task(const SQLite::Statement& row) {
    TaskRecord task;
    task.id = row.getColumn(0).getInt64();
    task.speech_log_id = integer_or_none(row.getColumn(1));
    task.title = text_or_empty(row.getColumn(2));
    task.description = text_or_empty(row.getColumn(3));
    task.priority = word_or(row.getColumn(4), "medium");
    task.status = word_or(row.getColumn(5), "pending");
    task.category = word_or(row.getColumn(6), "Work");
    task.due = text_or_empty(row.getColumn(7));
    // Any non-zero number counts as completed; SQLite reads a NULL as the integer 0, so a row
    // without a value comes out as not completed.
    task.completed = row.getColumn(8).getInt64() != 0;
    task.created_at = text_or_empty(row.getColumn(9));
    return task;
}

// read_action expects task_id at position 7. The variant for files without the column selects a
// NULL in that place, which lets one reader serve both lists.
constexpr const char* action_columns = "id, speech_log_id, title, status, due_date, completed, created_at, task_id";
// An older file opened read-only has no link column; its actions read as unlinked.
constexpr const char* unlinked_action_columns =
    "id, speech_log_id, title, status, due_date, completed, created_at, NULL AS task_id";

ActionRecord read_action(const SQLite::Statement& row) {
    ActionRecord action;
    action.id = row.getColumn(0).getInt64();
    action.speech_log_id = integer_or_none(row.getColumn(1));
    action.title = text_or_empty(row.getColumn(2));
    action.status = word_or(row.getColumn(3), "todo");
    action.due = text_or_empty(row.getColumn(4));
    action.completed = row.getColumn(5).getInt64() != 0;
    action.created_at = text_or_empty(row.getColumn(6));
    action.task_id = integer_or_none(row.getColumn(7));
    return action;
}

// Runs a statement whose parameters are already bound and turns each row into a record, in the
// statement's order. A column is only good for the current row, so {read} has to copy what it
// needs before the next step; the readers above do so by filling strings and integers.
template <typename Record, typename Read>
std::vector<Record> read_all(SQLite::Statement& select, Read read) {
    std::vector<Record> records;
    while (select.executeStep())
        records.push_back(read(select));
    return records;
}

// ---------------------------------------------------------------------------------------------------------------
// Paged listings, newest first

struct Listing {
    const char* table;
    const char* columns;
    // Serves both as the column whose day the filter compares and as the first sort key.
    const char* time_column;
};

constexpr Listing speech_listing{"speech_log", speech_columns, "timestamp"};
constexpr Listing task_listing{"tasks", task_columns, "created_at"};
constexpr Listing action_listing{"actions", action_columns, "created_at"};
constexpr Listing unlinked_action_listing{"actions", unlinked_action_columns, "created_at"};

// A filter that is present but empty counts as no filter. Passed on to SQLite, DATE of an empty
// text would be NULL, and a comparison with NULL matches no row.
bool has_filter(const std::optional<std::string>& date_filter) { return date_filter && !date_filter->empty(); }

// Statement texts are put together from the fixed names above only; the filter, the limit and the offset are bound.
std::string where_clause(const Listing& listing, bool filtered) {
    // DATE cuts the time of day off the stored value, so 2024-05-01 23:59:59.5 is kept for the
    // filter 2024-05-01. A filter SQLite cannot read as a date becomes NULL and matches nothing.
    // The count and the page share this clause, so the total refers to the same set of rows as the
    // page.
    return filtered ? std::string(" WHERE DATE(") + listing.time_column + ") = DATE(?)" : std::string();
}

// Rows of equal time come newest id first: that is the order an index scan gives them anyway, and naming it keeps
// the page turned round below identical to the page read forwards.
std::string page_sql(const Listing& listing, bool filtered, bool oldest_first) {
    // The direction applies to the time and to the id alike. Turning only one of them would leave
    // rows of equal time in the wrong order once read_page reverses the result.
    const char* direction = oldest_first ? " ASC" : " DESC";
    return std::string("SELECT ") + listing.columns + " FROM " + listing.table + where_clause(listing, filtered) +
           " ORDER BY " + listing.time_column + direction + ", id" + direction + " LIMIT ? OFFSET ?";
}

// Counts the matching rows first, since the total is both part of the answer and the basis for
// choosing the end to read from. The records come back newest first whichever end was used.
template <typename Record, typename Read>
Page<Record> read_page(SQLite::Database& connection, const Listing& listing, int page, int per_page,
                       const std::optional<std::string>& date_filter, Read read) {
    const bool filtered = has_filter(date_filter);
    // Pages are numbered from 1: page 3 of 10 rows skips 20. The page is widened to 64 bits before
    // the subtraction and the product, so a large page number does not overflow int.
    const std::int64_t offset = (static_cast<std::int64_t>(page) - 1) * per_page;

    Page<Record> result;
    {
        // The inner block ends this statement before the page is selected, so no finished count is
        // left open on the connection. COUNT(*) without grouping yields exactly one row, even for
        // an empty table, which is why the step's result needs no check.
        SQLite::Statement count(connection, std::string("SELECT COUNT(*) FROM ") + listing.table +
                                                where_clause(listing, filtered));
        if (filtered)
            count.bind(1, *date_filter);
        count.executeStep();
        result.total = count.getColumn(0).getInt64();
    }

    // SQLite reaches an OFFSET by stepping over every row before it, so the last pages of a long table would cost
    // a walk over all of it. A page in the older half is read from the oldest end, where it lies near the start,
    // and turned round. Negative and out-of-range values keep SQLite's own reading of LIMIT and OFFSET.
    const std::int64_t remaining = result.total - offset;
    // True when the page starts beyond the middle. With 95 rows and 10 per page, page 5 has offset
    // 40 and 55 rows remaining, so it is read forwards; page 6 has offset 50 and 45 remaining, so
    // it is read from the oldest end.
    const bool from_oldest_end = per_page > 0 && offset >= 0 && remaining > 0 && remaining < offset;
    std::int64_t limit = per_page;
    std::int64_t skip = offset;
    if (from_oldest_end) {
        // The last page may be short. With 95 rows, page 10 has offset 90 and 5 remaining: the
        // limit becomes 5 and the skip 0. Keeping the limit at 10 would make the skip -5, which
        // SQLite takes as 0, and five rows of page 9 would come along. Page 9 has 15 remaining, so
        // it skips 5 and takes 10.
        limit = std::min<std::int64_t>(per_page, remaining);
        skip = remaining - limit;
    }

    SQLite::Statement select(connection, page_sql(listing, filtered, from_oldest_end));
    // Parameter numbers depend on the filter: with one, the date is 1, the limit 2 and the offset
    // 3; without, the limit is 1 and the offset 2.
    int parameter = 1;
    if (filtered)
        select.bind(parameter++, *date_filter);
    select.bind(parameter++, limit);
    select.bind(parameter, skip);
    result.records = read_all<Record>(select, read);
    if (from_oldest_end)
        std::reverse(result.records.begin(), result.records.end());
    return result;
}

// ---------------------------------------------------------------------------------------------------------------
// Statements

// Rows of equal time come in id order, the order the indexes hold them in.
constexpr const char* select_unprocessed_sql =
    "SELECT id, speech_text, application_name, timestamp FROM speech_log"
    " WHERE ai_processed = 0 AND speech_text IS NOT NULL AND speech_text != ''"
    " ORDER BY timestamp ASC, id ASC LIMIT ?";

// Text comparison: a stored time begins with the bounds' "YYYY-MM-DD HH:MM:SS" and may carry a fraction after it,
// so 03:00:00.4 sorts after 03:00:00 and before 03:00:01, which is start <= t < end on the times themselves.
constexpr const char* select_range_sql =
    "SELECT id, speech_text, application_name, timestamp FROM speech_log"
    " WHERE timestamp >= ? AND timestamp < ? AND speech_text IS NOT NULL AND speech_text != ''"
    " ORDER BY timestamp ASC, id ASC LIMIT ?";
// The literal 0 lets SQLite use the index of waiting utterances, which a bound value would not.
constexpr const char* select_unprocessed_range_sql =
    "SELECT id, speech_text, application_name, timestamp FROM speech_log"
    " WHERE timestamp >= ? AND timestamp < ? AND speech_text IS NOT NULL AND speech_text != ''"
    " AND ai_processed = 0 ORDER BY timestamp ASC, id ASC LIMIT ?";

// Has no condition on the current state, so it also turns a set-aside utterance into a processed
// one. The statement for groups below is the strict counterpart.
constexpr const char* mark_processed_sql = "UPDATE speech_log SET ai_processed = 1 WHERE id = ?";
// Only a waiting utterance may be marked as part of a group: one already done means its notes are stored already.
constexpr const char* mark_waiting_processed_sql =
    "UPDATE speech_log SET ai_processed = 1 WHERE id = ? AND (ai_processed = 0 OR ai_processed IS NULL)";

// Nine columns but eight parameters: completed is the literal 0, so created_at is parameter 8.
constexpr const char* insert_task_sql =
    "INSERT INTO tasks (speech_log_id, title, description, priority, status, category, due_date, completed,"
    " created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?)";
// Names no task_id, so an action saved on its own gets whatever the column's default is. Its
// status is a parameter, unlike in the linked insert below.
constexpr const char* insert_action_sql =
    "INSERT INTO actions (speech_log_id, title, status, due_date, completed, created_at) VALUES (?, ?, ?, ?, 0, ?)";
// The status is fixed in the text, which moves the later parameters: due_date is 3, created_at is
// 4 and task_id is 5.
constexpr const char* insert_linked_action_sql =
    "INSERT INTO actions (speech_log_id, title, status, due_date, completed, created_at, task_id)"
    " VALUES (?, ?, 'todo', ?, 0, ?, ?)";
constexpr const char* select_all_tasks_sql =
    "SELECT id, speech_log_id, title, description, priority, status, category, due_date, completed, created_at"
    " FROM tasks ORDER BY created_at DESC, id DESC";
constexpr const char* update_action_sql = "UPDATE actions SET status = ?, completed = ? WHERE id = ?";

constexpr const char* select_run_sql = "SELECT id FROM scheduled_ai_runs WHERE scheduled_time = ?";
constexpr const char* insert_run_sql = "INSERT INTO scheduled_ai_runs (scheduled_time, processed) VALUES (?, 0)";
// processed_at is written by SQLite in UTC, whereas scheduled_time is compared with local time in
// get_unprocessed_scheduled_runs; the two columns are not on the same clock.
constexpr const char* complete_run_sql =
    "UPDATE scheduled_ai_runs SET processed = 1, processed_at = datetime('now'), logs_processed = ?"
    " WHERE scheduled_time = ?";
// The comparison is between texts, so scheduled_time has to be written as "YYYY-MM-DD HH:MM:SS" to
// sort by time. It is strict: a run set for 03:00:00 becomes due at 03:00:01.
constexpr const char* select_due_runs_sql =
    "SELECT scheduled_time, id FROM scheduled_ai_runs WHERE processed = 0 AND scheduled_time < ?"
    " ORDER BY scheduled_time ASC";
constexpr const char* select_run_processed_sql = "SELECT processed FROM scheduled_ai_runs WHERE scheduled_time = ?";

// ai_processed: 0 waiting, 1 digested, 2 set aside. Only a waiting utterance is counted; one digested meanwhile
// by another run keeps its mark.
constexpr const char* select_waiting_attempts_sql =
    "SELECT COALESCE(digest_attempts, 0) FROM speech_log WHERE id = ? AND ai_processed = 0";
// Tests the waiting state again for each row, so an id that gave no count in the select above is
// not changed here either.
constexpr const char* count_refusal_sql =
    "UPDATE speech_log SET digest_attempts = ?, digest_error = ?, digest_group = ?, ai_processed = ?"
    " WHERE id = ? AND ai_processed = 0";
constexpr const char* select_set_aside_sql = "SELECT digest_error FROM speech_log WHERE id = ? AND ai_processed = 2";
// The inner select finds the group through one of its members. If {log_id} is missing or not set
// aside it yields NULL, the comparison matches nothing and no row changes. digest_attempts is left
// out of the SET list, which is how the count survives a retry.
constexpr const char* retry_group_sql =
    "UPDATE speech_log SET ai_processed = 0 WHERE ai_processed = 2"
    " AND digest_group = (SELECT digest_group FROM speech_log WHERE id = ? AND ai_processed = 2)";

// The bind call without a value binds NULL. This has to be done explicitly when a statement is
// used again, because SQLite keeps old bindings over a reset and the previous row's value would
// otherwise be stored once more.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::int64_t>& value) {
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}

// A text that is present but empty is bound as empty text, not as NULL; only a missing one becomes
// NULL.
void bind_optional(SQLite::Statement& statement, int index, const std::optional<std::string>& value) {
    if (value)
        statement.bind(index, *value);
    else
        statement.bind(index);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// Utterances

Page<SpeechRecord> Database::get_speech_paginated(int page, int per_page, std::optional<std::string> date_filter) const {
    try {
        SQLite::Database connection = connect();
        return read_page<SpeechRecord>(connection, speech_listing, page, per_page, date_filter, read_speech);
    } catch (...) {
        report_failure("retrieving paginated speech");
        // A failed read gives a default page, which a caller cannot tell from an empty result by
        // its records; the log holds the difference.
        return {};
    }
}

// Selects state 0, so set-aside utterances stay out until a retry puts them back. A negative limit
// means no limit to SQLite.
std::vector<SpeechRecord> Database::get_unprocessed_logs(int limit) const {
    try {
        SQLite::Database connection = connect();
        SQLite::Statement select(connection, select_unprocessed_sql);
        select.bind(1, limit);
        return read_all<SpeechRecord>(select, read_speech);
    } catch (...) {
        report_failure("retrieving unprocessed logs");
        return {};
    }
}

std::vector<SpeechRecord> Database::get_logs_from_time_range(const std::string& start_time,
                                                             const std::string& end_time,
                                                             bool unprocessed_only, int limit) const {
    try {
        SQLite::Database connection = connect();
        // Both statements take start, end and limit in the same order, so the binds below fit
        // either one. The unfiltered statement also returns utterances that are processed or set
        // aside.
        SQLite::Statement select(connection, unprocessed_only ? select_unprocessed_range_sql : select_range_sql);
        select.bind(1, start_time);
        select.bind(2, end_time);
        select.bind(3, limit);
        return read_all<SpeechRecord>(select, read_speech);
    } catch (...) {
        report_failure("retrieving logs from time range");
        return {};
    }
}

// An id with no row changes nothing and is not reported as a failure, in contrast to
// save_processed_group, which refuses such an id.
void Database::mark_log_processed(std::int64_t log_id) {
    try {
        SQLite::Database connection = connect();
        // A Transaction that is destroyed before commit rolls back, so an exception on the way to
        // the catch block leaves the row as it was. The other writing methods rely on the same
        // behaviour.
        SQLite::Transaction transaction(connection);
        SQLite::Statement update(connection, mark_processed_sql);
        update.bind(1, log_id);
        update.exec();
        transaction.commit();
    } catch (...) {
        report_failure("marking log as processed");
    }
}

// Works in two passes inside one transaction: the first finds the highest count among the
// utterances still waiting, the second writes that count plus one to all of them, so that the
// group moves on together even if its members were refused in different groups before.
std::optional<int> Database::count_digest_refusal(const std::vector<std::int64_t>& log_ids, std::string_view error,
                                                  int set_aside_at) {
    // The empty list has to be turned away here, because the first id is used as the group's key
    // further down.
    if (log_ids.empty() || !speech_has_digest_columns_)
        return std::nullopt;
    try {
        SQLite::Database connection = connect();
        // The write lock is taken before the counts are read, so no other connection can change a
        // count or a state between the two passes.
        SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
        std::int64_t attempts = 0;
        {
            SQLite::Statement select(connection, select_waiting_attempts_sql);
            for (const std::int64_t log_id : log_ids) {
                select.reset();
                select.bind(1, log_id);
                // An utterance that is no longer waiting gives no row and has no say in the count.
                if (select.executeStep())
                    attempts = std::max(attempts, select.getColumn(0).getInt64());
            }
        }
        // Counts of 1, 0 and 2 give a highest of 2 and a new count of 3. With {set_aside_at} at 3,
        // all three utterances are then set aside, including the one that had not been refused
        // before.
        ++attempts;
        SQLite::Statement update(connection, count_refusal_sql);
        for (const std::int64_t log_id : log_ids) {
            update.reset();
            update.bind(1, attempts);
            update.bind(2, std::string(error));
            // The first id becomes the key shared by the group, and retry_set_aside_group finds
            // the members by it. It is written at each refusal, so an utterance that has since
            // been grouped differently belongs to its latest group.
            update.bind(3, log_ids.front());
            // The comparison is "at least" rather than "equal" because a retried group keeps its
            // count: after being set aside at 3, its next refusal makes 4, which has to set it
            // aside again.
            update.bind(4, attempts >= set_aside_at ? 2 : 0);
            update.bind(5, log_id);
            update.exec();
        }
        transaction.commit();
        return static_cast<int>(attempts);
    } catch (...) {
        report_failure("counting a refused group");
        return std::nullopt;
    }
}

// Looks the ids up one at a time with a single prepared statement. An id that is not set aside
// gets no entry, so the presence of a key is what tells a caller the state.
std::map<std::int64_t, std::string> Database::get_set_aside_errors(const std::vector<std::int64_t>& log_ids) const {
    std::map<std::int64_t, std::string> errors;
    if (!speech_has_digest_columns_)
        return errors;
    try {
        SQLite::Database connection = connect();
        SQLite::Statement select(connection, select_set_aside_sql);
        for (const std::int64_t log_id : log_ids) {
            select.reset();
            select.bind(1, log_id);
            // A stored NULL error still creates an entry, with an empty text, so the utterance is
            // not mistaken for one that is waiting or processed.
            if (select.executeStep())
                errors[log_id] = text_or_empty(select.getColumn(0));
        }
        return errors;
    } catch (...) {
        report_failure("reading the set-aside utterances");
        // A failure part of the way through drops the entries already read, so a caller does not
        // get a partial answer.
        return {};
    }
}

int Database::retry_set_aside_group(std::int64_t log_id) {
    try {
        SQLite::Database connection = connect();
        SQLite::Transaction transaction(connection);
        SQLite::Statement update(connection, retry_group_sql);
        update.bind(1, log_id);
        // exec returns the number of rows changed, which is the size of the group that waits
        // again.
        const int changed = update.exec();
        transaction.commit();
        return changed;
    } catch (...) {
        report_failure("retrying a set-aside group");
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Tasks and actions

std::optional<std::int64_t> Database::save_task(std::optional<std::int64_t> speech_log_id,
                                                std::optional<std::string> title, const std::string& description,
                                                const std::string& priority, const std::string& status,
                                                const std::string& category, std::optional<std::string> due_date) {
    try {
        // The time is taken before the connection is opened, so waiting for another connection's
        // lock does not shift the creation time.
        const std::string created_at = local_time_text_seconds(clock_->now());
        SQLite::Database connection = connect();
        SQLite::Transaction transaction(connection);
        SQLite::Statement insert(connection, insert_task_sql);
        bind_optional(insert, 1, speech_log_id);
        // A missing title goes in as NULL on purpose: the column's NOT NULL refuses it and the save fails.
        bind_optional(insert, 2, title);
        insert.bind(3, description);
        insert.bind(4, priority);
        insert.bind(5, status);
        insert.bind(6, category);
        bind_optional(insert, 7, due_date);
        insert.bind(8, created_at);
        insert.exec();
        // SQLite keeps the last row id per connection. This connection belongs to the one
        // operation, so an insert made elsewhere cannot replace the value. It is handed out after
        // the commit has succeeded.
        const std::int64_t id = connection.getLastInsertRowid();
        transaction.commit();
        return id;
    } catch (...) {
        report_failure("saving task");
        return std::nullopt;
    }
}

// Follows the same steps as save_task. The title is required by its type here, so only the
// utterance link and the due date can go in as NULL.
std::optional<std::int64_t> Database::save_action(std::optional<std::int64_t> speech_log_id, const std::string& title,
                                                  const std::string& status, std::optional<std::string> due_date) {
    try {
        const std::string created_at = local_time_text_seconds(clock_->now());
        SQLite::Database connection = connect();
        SQLite::Transaction transaction(connection);
        SQLite::Statement insert(connection, insert_action_sql);
        bind_optional(insert, 1, speech_log_id);
        insert.bind(2, title);
        insert.bind(3, status);
        bind_optional(insert, 4, due_date);
        insert.bind(5, created_at);
        insert.exec();
        const std::int64_t id = connection.getLastInsertRowid();
        transaction.commit();
        return id;
    } catch (...) {
        report_failure("saving action");
        return std::nullopt;
    }
}

// Inserts each task, then its actions with the task's new id, and marks the utterances last.
// Whatever throws before the commit, the check on the marks included, undoes the inserts as well.
// An empty list of tasks is valid: the utterances are then marked without anything being stored
// for them.
std::optional<std::vector<SavedTask>>
Database::save_processed_group(std::int64_t speech_log_id, const std::vector<TaskDraft>& tasks,
                               const std::vector<std::int64_t>& processed_log_ids) {
    try {
        // One time is used for the whole group. The rows therefore tie on created_at and the
        // listings order them by id, which shows the last draft of a group first.
        const std::string created_at = local_time_text_seconds(clock_->now());
        SQLite::Database connection = connect();
        // Taking the write lock up front means a busy store fails the group before anything is half written.
        SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement insert_task(connection, insert_task_sql);
        SQLite::Statement insert_action(connection, insert_linked_action_sql);
        SQLite::Statement mark(connection, mark_waiting_processed_sql);

        std::vector<SavedTask> saved;
        saved.reserve(tasks.size());
        for (const TaskDraft& task : tasks) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset. The
            // reset leaves the old values in place, so all eight parameters are bound again for
            // each task.
            insert_task.reset();
            insert_task.bind(1, speech_log_id);
            insert_task.bind(2, task.title);
            insert_task.bind(3, task.description);
            insert_task.bind(4, task.priority);
            insert_task.bind(5, "pending");
            insert_task.bind(6, task.category);
            bind_optional(insert_task, 7, task.due_date);
            insert_task.bind(8, created_at);
            insert_task.exec();
            // The task's id has to be read before its actions are inserted, since each of those
            // inserts replaces the connection's last row id.
            SavedTask ids{connection.getLastInsertRowid(), {}};
            for (const ActionDraft& action : task.actions) {
                insert_action.reset();
                insert_action.bind(1, speech_log_id);
                insert_action.bind(2, action.title);
                bind_optional(insert_action, 3, action.due_date);
                insert_action.bind(4, created_at);
                insert_action.bind(5, ids.id);
                insert_action.exec();
                ids.action_ids.push_back(connection.getLastInsertRowid());
            }
            saved.push_back(std::move(ids));
        }
        for (const std::int64_t log_id : processed_log_ids) {
            mark.reset();
            mark.bind(1, log_id);
            // No row is changed when the utterance is missing, already processed or set aside. An
            // id listed twice fails too: its first mark moves it out of the waiting state, so the
            // second changes 0 rows and the whole group is rolled back.
            if (mark.exec() != 1)
                throw std::runtime_error("utterance " + std::to_string(log_id) + " is not waiting to be processed");
        }
        transaction.commit();
        return saved;
    } catch (...) {
        report_failure("saving processed group");
        return std::nullopt;
    }
}

std::vector<TaskRecord> Database::get_all_tasks() const {
    try {
        SQLite::Database connection = connect();
        SQLite::Statement select(connection, select_all_tasks_sql);
        return read_all<TaskRecord>(select, read_task);
    } catch (...) {
        report_failure("retrieving tasks");
        return {};
    }
}

Page<TaskRecord> Database::get_tasks_paginated(int page, int per_page, std::optional<std::string> date_filter) const {
    try {
        SQLite::Database connection = connect();
        return read_page<TaskRecord>(connection, task_listing, page, per_page, date_filter, read_task);
    } catch (...) {
        report_failure("retrieving paginated tasks");
        return {};
    }
}

Page<ActionRecord> Database::get_actions_paginated(int page, int per_page,
                                                   std::optional<std::string> date_filter) const {
    try {
        SQLite::Database connection = connect();
        // The choice of column list is made here because naming task_id in a file without that
        // column would make the statement fail; the page is otherwise built in the same way.
        return read_page<ActionRecord>(connection, actions_have_task_id_ ? action_listing : unlinked_action_listing,
                                       page, per_page, date_filter, read_action);
    } catch (...) {
        report_failure("retrieving paginated actions");
        return {};
    }
}

// The status word and the completed flag are separate columns, both overwritten with what is
// passed, so the caller has to supply a pair that agrees. An unknown id changes nothing and is not
// reported.
void Database::update_action_status(std::int64_t action_id, const std::string& status, bool completed) {
    try {
        SQLite::Database connection = connect();
        SQLite::Transaction transaction(connection);
        SQLite::Statement update(connection, update_action_sql);
        update.bind(1, status);
        update.bind(2, completed ? 1 : 0);
        update.bind(3, action_id);
        update.exec();
        transaction.commit();
    } catch (...) {
        report_failure("updating action status");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Run ledger

std::optional<std::int64_t> Database::get_or_create_scheduled_run(const std::string& scheduled_time) {
    try {
        SQLite::Database connection = connect();
        {
            // Finished and reset before the write begins: a read left open would keep its shared lock while the
            // insert waits, and a second caller inserting the same time could then never commit.
            SQLite::Statement select(connection, select_run_sql);
            select.bind(1, scheduled_time);
            // An existing row is answered without starting a transaction, so repeated calls for
            // the same time only read.
            if (select.executeStep())
                return select.getColumn(0).getInt64();
        }
        // Two callers that both found no row both insert; the UNIQUE constraint refuses the later one, which then
        // fails like any other error. The ledger keeps one row either way.
        SQLite::Transaction transaction(connection);
        SQLite::Statement insert(connection, insert_run_sql);
        insert.bind(1, scheduled_time);
        insert.exec();
        const std::int64_t id = connection.getLastInsertRowid();
        transaction.commit();
        return id;
    } catch (...) {
        report_failure("getting/creating scheduled run");
        return std::nullopt;
    }
}

// Updates an existing ledger row and does not create one, so get_or_create_scheduled_run has to
// come first. A second call for the same time overwrites the count and the completion time.
void Database::mark_scheduled_run_completed(const std::string& scheduled_time, std::int64_t logs_processed) {
    try {
        SQLite::Database connection = connect();
        SQLite::Transaction transaction(connection);
        SQLite::Statement update(connection, complete_run_sql);
        update.bind(1, logs_processed);
        update.bind(2, scheduled_time);
        update.exec();
        transaction.commit();
    } catch (...) {
        report_failure("marking scheduled run as completed");
    }
}

std::vector<ScheduledRun> Database::get_unprocessed_scheduled_runs() const {
    try {
        // The program's local clock rather than SQLite's 'now', which is UTC and cannot be set in tests.
        const std::string now = local_time_text_seconds(clock_->now());
        SQLite::Database connection = connect();
        SQLite::Statement select(connection, select_due_runs_sql);
        select.bind(1, now);
        std::vector<ScheduledRun> runs;
        while (select.executeStep())
            runs.push_back({text_or_empty(select.getColumn(0)), select.getColumn(1).getInt64()});
        return runs;
    } catch (...) {
        report_failure("getting unprocessed scheduled runs");
        return {};
    }
}

// False covers three cases: the run is not done, it has no row, or the read failed. The column is
// read only after a step has found a row, as the && stops at the first false.
bool Database::is_scheduled_run_processed(const std::string& scheduled_time) const {
    try {
        SQLite::Database connection = connect();
        SQLite::Statement select(connection, select_run_processed_sql);
        select.bind(1, scheduled_time);
        return select.executeStep() && select.getColumn(0).getInt64() == 1;
    } catch (...) {
        report_failure("checking scheduled run status");
        return false;
    }
}

} // namespace ozmi
