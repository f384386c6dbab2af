#include "store/database.h"

#include "base/private_file.h"
#include "base/logger.h"
#include "base/text.h"
#include "store/connection.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <utility>

namespace ozmi {

namespace {

constexpr const char* create_speech_log = R"sql(
CREATE TABLE IF NOT EXISTS speech_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speech_text TEXT NOT NULL,
    application_name TEXT,
    timestamp DATETIME DEFAULT CURRENT_TIMESTAMP
))sql";

constexpr const char* create_tasks = R"sql(
CREATE TABLE IF NOT EXISTS tasks (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speech_log_id INTEGER,
    title TEXT NOT NULL,
    description TEXT,
    priority TEXT DEFAULT 'medium',
    status TEXT DEFAULT 'pending',
    category TEXT DEFAULT 'Work',
    due_date TEXT,
    completed INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (speech_log_id) REFERENCES speech_log (id)
))sql";

constexpr const char* create_actions = R"sql(
CREATE TABLE IF NOT EXISTS actions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speech_log_id INTEGER,
    title TEXT NOT NULL,
    status TEXT DEFAULT 'todo',
    due_date TEXT,
    completed INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
    FOREIGN KEY (speech_log_id) REFERENCES speech_log (id)
))sql";

// Files written before utterances were handed to the assistant lack this column. SQLite has no
// "ADD COLUMN IF NOT EXISTS", so the statement is simply tried on every start.
constexpr const char* add_ai_processed = "ALTER TABLE speech_log ADD COLUMN ai_processed INTEGER DEFAULT 0";

// Actions made before each was linked to its own task lack this column; they keep sharing their group's utterance.
constexpr const char* add_action_task_id = "ALTER TABLE actions ADD COLUMN task_id INTEGER";

constexpr const char* create_scheduled_ai_runs = R"sql(
CREATE TABLE IF NOT EXISTS scheduled_ai_runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    scheduled_time DATETIME NOT NULL UNIQUE,
    processed INTEGER DEFAULT 0,
    processed_at DATETIME,
    logs_processed INTEGER DEFAULT 0,
    created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql";

constexpr const char* create_kv_store = R"sql(
CREATE TABLE IF NOT EXISTS kv_store (
    key TEXT PRIMARY KEY,
    value TEXT,
    updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
))sql";

// The notes window pages through years of rows on the GUI thread, newest first and often for one day. Without
// these every page is a sort of the whole table. The day indexes are on the very DATE() expression the filters
// compare, so the queries can use them as written; the trailing time column keeps each day in time order.
constexpr const char* create_indexes[] = {
    "CREATE INDEX IF NOT EXISTS speech_log_by_time ON speech_log (timestamp)",
    "CREATE INDEX IF NOT EXISTS speech_log_by_day ON speech_log (DATE(timestamp), timestamp)",
    // Nearly every row of an old file is processed; indexing only the waiting ones keeps the index tiny.
    "CREATE INDEX IF NOT EXISTS speech_log_waiting ON speech_log (timestamp) WHERE ai_processed = 0",
    "CREATE INDEX IF NOT EXISTS tasks_by_time ON tasks (created_at)",
    "CREATE INDEX IF NOT EXISTS tasks_by_day ON tasks (DATE(created_at), created_at)",
    "CREATE INDEX IF NOT EXISTS actions_by_time ON actions (created_at)",
    "CREATE INDEX IF NOT EXISTS actions_by_day ON actions (DATE(created_at), created_at)",
};

constexpr const char* insert_speech_sql =
    "INSERT INTO speech_log (speech_text, application_name, timestamp) VALUES (?, ?, ?)";
constexpr const char* select_config_sql = "SELECT value FROM kv_store WHERE key = ?";
constexpr const char* replace_config_sql = "INSERT OR REPLACE INTO kv_store (key, value, updated_at) VALUES (?, ?, ?)";

bool has_column(SQLite::Database& connection, const char* table, const char* column) {
    SQLite::Statement columns(connection, std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
    columns.bind(1, column);
    return columns.executeStep();
}

std::tm local_tm(std::time_t seconds) {
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

// The file holds every word ever dictated. A new one is made the owner's alone before SQLite opens it, whatever
// the umask, and SQLite gives its journal the database file's own mode; one left readable by an older build, with
// any journal beside it, is made private now. Not being allowed to is no reason to refuse the file.
void keep_private(const std::string& path) {
    if (private_file::create_file(path))
        return;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (private_file::tighten(path + suffix) == private_file::Tightening::failed)
            get_logger().log(
                "The database file " + path + suffix + " is open to other users and cannot be made private", "WARNING");
    }
}

} // namespace

namespace store_detail {

SQLite::Database open_connection(const std::string& path) {
    constexpr int busy_timeout_ms = 5000;
    return SQLite::Database(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, busy_timeout_ms);
}

// Logging must not turn a failed store operation into a thrown error, so even the context text is built in here.
void report_failure(std::string_view context, std::string_view subject) noexcept {
    try {
        std::string text(context);
        text += subject;
        get_logger().log_exception(std::current_exception(), text);
    } catch (...) {
    }
}

} // namespace store_detail

using store_detail::open_connection;
using store_detail::report_failure;

std::string local_time_text_seconds(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const std::tm parts = local_tm(std::chrono::system_clock::to_time_t(seconds));
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

std::string local_time_text_micro(std::chrono::system_clock::time_point when) {
    // floor, not a cast: before 1970 a cast would round towards zero and give the wrong second.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    const auto micros = static_cast<int>(std::chrono::floor<std::chrono::microseconds>(when - seconds).count());
    std::string text = local_time_text_seconds(seconds);
    if (micros != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06d", micros);
        text += fraction;
    }
    return text;
}

Database::Database(std::string db_path, const Clock& clock) : db_path_(std::move(db_path)), clock_(&clock) {
    keep_private(db_path_);
    create_schema();
}

void Database::create_schema() {
    SQLite::Database connection = open_connection(db_path_);
    connection.exec(create_speech_log);
    connection.exec(create_tasks);
    connection.exec(create_actions);
    try {
        connection.exec(add_ai_processed);
    } catch (const SQLite::Exception&) {
        // "duplicate column name" on every start after the first; whatever else goes wrong here shows up in the
        // statements that follow.
    }
    try {
        connection.exec(add_action_task_id);
    } catch (const SQLite::Exception&) {
        // As above: already there, or a file we may only read.
    }
    actions_have_task_id_ = has_column(connection, "actions", "task_id");
    connection.exec(create_scheduled_ai_runs);
    connection.exec(create_kv_store);
    for (const char* create_index : create_indexes) {
        try {
            connection.exec(create_index);
        } catch (const SQLite::Exception&) {
            // Only a speed-up: an older file that may not be written (or lacks a column) still opens and reads.
        }
    }
}

void Database::save_speech(std::string_view speech_text, const std::vector<std::string>& application_names) {
    if (trim_ascii(speech_text).empty())
        return;
    std::optional<std::string> joined;
    try {
        if (!application_names.empty()) {
            joined.emplace(application_names.front());
            for (std::size_t i = 1; i < application_names.size(); ++i)
                joined->append(", ").append(application_names[i]);
        }
    } catch (...) {
        report_failure("saving speech to database");
        return;
    }
    insert_speech(speech_text, joined);
}

void Database::save_speech(std::string_view speech_text, std::string_view application_names) {
    if (trim_ascii(speech_text).empty())
        return;
    insert_speech(speech_text, application_names);
}

void Database::save_speech(std::string_view speech_text) {
    if (trim_ascii(speech_text).empty())
        return;
    insert_speech(speech_text, std::nullopt);
}

void Database::insert_speech(std::string_view speech_text, std::optional<std::string_view> application_name) {
    try {
        const std::string text(trim_ascii(speech_text));
        // Taken before the connection waits for a lock, so the time is when the user spoke.
        const std::string timestamp = local_time_text_micro(clock_->now());
        SQLite::Database connection = open_connection(db_path_);
        SQLite::Transaction transaction(connection);
        SQLite::Statement insert(connection, insert_speech_sql);
        insert.bind(1, text);
        if (application_name)
            insert.bind(2, std::string(*application_name));
        else
            insert.bind(2);
        insert.bind(3, timestamp);
        insert.exec();
        transaction.commit();
    } catch (...) {
        report_failure("saving speech to database");
    }
}

std::optional<std::string> Database::get_config(std::string_view key, std::optional<std::string> default_value) const {
    try {
        SQLite::Database connection = open_connection(db_path_);
        SQLite::Statement select(connection, select_config_sql);
        select.bind(1, std::string(key));
        if (select.executeStep() && !select.getColumn(0).isNull())
            return select.getColumn(0).getString();
        return default_value;
    } catch (...) {
        report_failure("getting config ", key);
        return default_value;
    }
}

bool Database::set_config(std::string_view key, std::string_view value) {
    try {
        const std::string updated_at = local_time_text_micro(clock_->now());
        SQLite::Database connection = open_connection(db_path_);
        SQLite::Transaction transaction(connection);
        SQLite::Statement replace(connection, replace_config_sql);
        replace.bind(1, std::string(key));
        replace.bind(2, std::string(value));
        replace.bind(3, updated_at);
        replace.exec();
        transaction.commit();
        return true;
    } catch (...) {
        report_failure("setting config ", key);
        return false;
    }
}

} // namespace ozmi
