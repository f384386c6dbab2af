#pragma once

#include "base/clock.h"
#include "store/records.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace SQLite {
class Database;
}

namespace ozmi {

// Local time "YYYY-MM-DD HH:MM:SS.ffffff"; the point and the six digits are left out at an exact second, so
// that text order stays time order within a column.
std::string local_time_text_micro(std::chrono::system_clock::time_point when);

// Local time "YYYY-MM-DD HH:MM:SS".
std::string local_time_text_seconds(std::chrono::system_clock::time_point when);

// The one SQLite file that holds everything Ozmi keeps. A Database holds only the path: every operation opens
// its own connection, waits up to five seconds for another connection's lock and closes it on every path, so
// one object may be used from any thread. Operations never throw: a failure is logged with the operation's
// context and answered with the operation's failure value.
class Database {
public:
    // Creates the file and its tables when missing and brings a file of an older version up to date. A file of a
    // newer version, or one this user may only read, is opened read-only: it reads, its writes fail (and are
    // logged), and a warning says so. Throws when the file cannot be created or opened, or is not a database.
    explicit Database(std::string db_path, const Clock& clock = Clock::system());

    const std::string& db_path() const { return db_path_; }

    // Stores one utterance, trimmed, with the names of the open applications joined by ", " (no value for an
    // empty list). Blank text stores nothing.
    void save_speech(std::string_view speech_text, const std::vector<std::string>& application_names);
    // The same with the names already joined; the text is stored unchanged.
    void save_speech(std::string_view speech_text, std::string_view application_names);
    // The same with no names at all.
    void save_speech(std::string_view speech_text);

    // The stored text for {key}, or {default_value} when the key is missing or the read fails.
    std::optional<std::string> get_config(std::string_view key,
                                          std::optional<std::string> default_value = std::nullopt) const;

    // Stores {value} under {key}, replacing an earlier value. False on failure.
    bool set_config(std::string_view key, std::string_view value);

    // Utterances, newest first, {per_page} at a time; {date_filter} "YYYY-MM-DD" keeps one day.
    Page<SpeechRecord> get_speech_paginated(int page = 1, int per_page = 10,
                                            std::optional<std::string> date_filter = std::nullopt) const;
    // The oldest {limit} utterances not yet turned into tasks, oldest first.
    std::vector<SpeechRecord> get_unprocessed_logs(int limit = 50) const;
    // Utterances stored from {start_time} up to but not including {end_time} ("YYYY-MM-DD HH:MM:SS"), oldest
    // first, at most {limit} of them (negative: all).
    std::vector<SpeechRecord> get_logs_from_time_range(const std::string& start_time, const std::string& end_time,
                                                       bool unprocessed_only = true, int limit = -1) const;
    void mark_log_processed(std::int64_t log_id);
    // Counts one more refusal, for its content, of the group of waiting utterances {log_ids} (oldest first), keeps
    // {error} with each, and sets the group aside once it has been refused {set_aside_at} times: its utterances
    // then leave the waiting ones until retry_set_aside_group. A group's count is the highest of its utterances'.
    // The new count; nothing on failure, and for a file too old to keep counts.
    std::optional<int> count_digest_refusal(const std::vector<std::int64_t>& log_ids, std::string_view error,
                                            int set_aside_at);
    // The utterances of {log_ids} that are set aside, each with the error of its group's last refusal.
    std::map<std::int64_t, std::string> get_set_aside_errors(const std::vector<std::int64_t>& log_ids) const;
    // Makes every utterance set aside with {log_id}'s group wait again, its count kept, so that one more refusal
    // sets it aside again. How many utterances wait again; 0 on failure.
    int retry_set_aside_group(std::int64_t log_id);

    // The new row's id, or nothing on failure. A missing title (as opposed to an empty one) is a failure.
    std::optional<std::int64_t> save_task(std::optional<std::int64_t> speech_log_id,
                                          std::optional<std::string> title, const std::string& description,
                                          const std::string& priority = "medium",
                                          const std::string& status = "pending",
                                          const std::string& category = "Work",
                                          std::optional<std::string> due_date = std::nullopt);
    std::optional<std::int64_t> save_action(std::optional<std::int64_t> speech_log_id, const std::string& title,
                                            const std::string& status = "todo",
                                            std::optional<std::string> due_date = std::nullopt);
    // Stores every task and action of one processed group under {speech_log_id}, each action linked to its task,
    // and marks every utterance of {processed_log_ids} processed, in one transaction: either all of it is stored or
    // none of it. An utterance that is missing or already processed fails the whole group, so that no group is
    // stored twice. The ids given, in the drafts' order; nothing on failure.
    std::optional<std::vector<SavedTask>> save_processed_group(std::int64_t speech_log_id,
                                                               const std::vector<TaskDraft>& tasks,
                                                               const std::vector<std::int64_t>& processed_log_ids);
    // Every task, newest first.
    std::vector<TaskRecord> get_all_tasks() const;
    Page<TaskRecord> get_tasks_paginated(int page = 1, int per_page = 10,
                                         std::optional<std::string> date_filter = std::nullopt) const;
    Page<ActionRecord> get_actions_paginated(int page = 1, int per_page = 10,
                                             std::optional<std::string> date_filter = std::nullopt) const;
    void update_action_status(std::int64_t action_id, const std::string& status, bool completed);

    // The ledger row for {scheduled_time}, created when missing; nothing on failure.
    std::optional<std::int64_t> get_or_create_scheduled_run(const std::string& scheduled_time);
    void mark_scheduled_run_completed(const std::string& scheduled_time, std::int64_t logs_processed);
    // Runs not yet done whose time lies before now, oldest first.
    std::vector<ScheduledRun> get_unprocessed_scheduled_runs() const;
    bool is_scheduled_run_processed(const std::string& scheduled_time) const;

private:
    void create_schema();
    // A connection for one operation; read-only for a file that must not be written.
    SQLite::Database connect() const;
    // Stores {text}, which the caller has trimmed and found not blank.
    void insert_speech(std::string_view text, std::optional<std::string_view> application_name);

    std::string db_path_;
    const Clock* clock_;
    // False only for an older file that could not be given the link from actions to tasks (one opened read-only).
    bool actions_have_task_id_ = true;
    // False only for an older file that could not be given the refusal counts: nothing is ever set aside in it.
    bool speech_has_digest_columns_ = true;
    // A file from a newer version: every connection is opened read-only.
    bool read_only_ = false;
};

} // namespace ozmi
