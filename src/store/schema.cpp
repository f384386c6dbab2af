// The file's layout as an ordered list of steps. A step, once released, keeps its meaning for ever: files written
// by every earlier build are still opened and brought up to date by running the steps they lack, so a change to the
// layout is always a new step at the end, never an edit of an old one.

#include "store/schema.h"

#include <sqlite3.h>

#include <iterator>
#include <string>

namespace ozmi::store_detail {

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

// Files written before utterances were handed to the assistant lack this column; their rows then read as waiting.
constexpr const char* add_ai_processed = "ALTER TABLE speech_log ADD COLUMN ai_processed INTEGER DEFAULT 0";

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

// Actions made before each was linked to its own task lack this column; they keep sharing their group's utterance.
constexpr const char* add_action_task_id = "ALTER TABLE actions ADD COLUMN task_id INTEGER";

// A group of utterances the model refuses for its content fails the same way at every run; counting its refusals
// lets it be set aside (ai_processed = 2) rather than hold newer dictation back. The error says why in the
// DICTATION tab, and the group, named by the id of its first utterance, is what "Try again" sends back.
constexpr const char* add_digest_attempts = "ALTER TABLE speech_log ADD COLUMN digest_attempts INTEGER DEFAULT 0";
constexpr const char* add_digest_error = "ALTER TABLE speech_log ADD COLUMN digest_error TEXT";
constexpr const char* add_digest_group = "ALTER TABLE speech_log ADD COLUMN digest_group INTEGER";

void add_column_when_missing(SQLite::Database& connection, const char* table, const char* column, const char* sql) {
    if (!has_column(connection, table, column))
        connection.exec(sql);
}

// Every file written before versions were recorded had some prefix of these tables, so each step creates only what
// is missing and adds only the columns that are not there yet.
void create_tables(SQLite::Database& connection) {
    connection.exec(create_speech_log);
    connection.exec(create_tasks);
    connection.exec(create_actions);
    add_column_when_missing(connection, "speech_log", "ai_processed", add_ai_processed);
    connection.exec(create_scheduled_ai_runs);
    connection.exec(create_kv_store);
}

void create_listing_indexes(SQLite::Database& connection) {
    for (const char* create_index : create_indexes)
        connection.exec(create_index);
}

void link_actions_to_tasks(SQLite::Database& connection) {
    add_column_when_missing(connection, "actions", "task_id", add_action_task_id);
}

void count_digest_refusals(SQLite::Database& connection) {
    add_column_when_missing(connection, "speech_log", "digest_attempts", add_digest_attempts);
    add_column_when_missing(connection, "speech_log", "digest_error", add_digest_error);
    add_column_when_missing(connection, "speech_log", "digest_group", add_digest_group);
}

// Step N brings a file of version N - 1 to version N.
constexpr void (*schema_steps[])(SQLite::Database&) = {
    create_tables,
    create_listing_indexes,
    link_actions_to_tasks,
    count_digest_refusals,
};

bool has_table(SQLite::Database& connection, const char* table) {
    SQLite::Statement tables(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    tables.bind(1, table);
    return tables.executeStep();
}

int user_version(SQLite::Database& connection) { return connection.execAndGet("PRAGMA user_version").getInt(); }

bool may_only_read(SQLite::Database& connection) { return sqlite3_db_readonly(connection.getHandle(), "main") == 1; }

} // namespace

int latest_schema_version() { return static_cast<int>(std::size(schema_steps)); }

bool has_column(SQLite::Database& connection, const char* table, const char* column) {
    SQLite::Statement columns(connection,
                              std::string("SELECT 1 FROM pragma_table_info('") + table + "') WHERE name = ?");
    columns.bind(1, column);
    return columns.executeStep();
}

SchemaState open_schema(SQLite::Database& connection) {
    SchemaState state;
    state.found_version = state.version = user_version(connection);
    if (state.version >= latest_schema_version() || may_only_read(connection))
        return state;
    try {
        for (int step = state.version + 1; step <= latest_schema_version(); ++step) {
            // Taking the write lock first and reading the version again lets two processes that open the same old
            // file at once run each step only once.
            SQLite::Transaction transaction(connection, SQLite::TransactionBehavior::IMMEDIATE);
            if (user_version(connection) < step) {
                schema_steps[step - 1](connection);
                connection.exec("PRAGMA user_version = " + std::to_string(step));
            }
            transaction.commit();
        }
    } catch (const SQLite::Exception& error) {
        // An older file opened and read before versions were recorded, whether or not its upgrade could be
        // written; it must go on doing so. A file without the tables has nothing to read.
        if (!has_table(connection, "speech_log"))
            throw;
        state.upgrade_failure = error.what();
    }
    state.version = user_version(connection);
    return state;
}

} // namespace ozmi::store_detail
