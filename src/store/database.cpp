/*
 * Stores dictated speech and key-value configuration in an SQLite file. Construction first sees to
 * the file's permissions, then opens the schema and decides whether this build may write to the
 * file. After that, each operation opens its own connection and writes inside a transaction.
 * Exceptions in these operations are caught and logged, and the caller gets a plain return, a
 * default or false instead. The time helpers produce the local timestamps stored with the rows.
 */
#include "store/database.h"

#include "base/private_file.h"
#include "base/logger.h"
#include "base/text.h"
#include "store/connection.h"
#include "store/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <string>
#include <utility>

namespace ozmi {

namespace {

// The bind calls below count these question marks from 1, so a change to the column order must be
// made there too.
constexpr const char* insert_speech_sql =
    "INSERT INTO speech_log (speech_text, application_name, timestamp) VALUES (?, ?, ?)";
constexpr const char* select_config_sql = "SELECT value FROM kv_store WHERE key = ?";
constexpr const char* replace_config_sql = "INSERT OR REPLACE INTO kv_store (key, value, updated_at) VALUES (?, ?, ?)";

// localtime_r fills the caller's own struct, where localtime would share one static buffer between
// threads.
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
    // SQLite names the files it keeps beside a database by adding these endings to its path. A
    // failure on one only logs a warning, and the loop goes on to the rest.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        if (private_file::tighten(path + suffix) == private_file::Tightening::failed)
            get_logger().log(
                "The database file " + path + suffix + " is open to other users and cannot be made private", "WARNING");
    }
}

} // namespace

namespace store_detail {

SQLite::Database open_connection(const std::string& path, bool read_only) {
    constexpr int busy_timeout_ms = 5000;
    // The bar binds tighter than the conditional, so the create flag belongs to the read-write
    // case alone.
    return SQLite::Database(path, read_only ? SQLite::OPEN_READONLY : SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                            busy_timeout_ms);
}

// Logging must not turn a failed store operation into a thrown error, so even the context text is built in here.
void report_failure(std::string_view context, std::string_view subject) noexcept {
    try {
        std::string text(context);
        text += subject;
        // Outside a catch block current_exception() is null, and there would be no error to log.
        get_logger().log_exception(std::current_exception(), text);
    } catch (...) {
    }
}

} // namespace store_detail

using store_detail::open_connection;
using store_detail::report_failure;

std::string local_time_text_seconds(std::chrono::system_clock::time_point when) {
    // Rounded down first because to_time_t may round or truncate a fraction, as the library
    // chooses. Half a second before the epoch becomes -1, not 0.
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
    // The remainder after rounding down is never negative, so this lies between 0 and 999999 and
    // the fraction fits its buffer. A quarter of a second before the epoch gives second -1 and
    // 750000.
    const auto micros = static_cast<int>(std::chrono::floor<std::chrono::microseconds>(when - seconds).count());
    std::string text = local_time_text_seconds(seconds);
    // A whole second gets no fraction at all, so readers of these texts must accept both forms:
    // 250 microseconds add ".000250", zero adds nothing.
    if (micros != 0) {
        char fraction[16];
        std::snprintf(fraction, sizeof fraction, ".%06d", micros);
        text += fraction;
    }
    return text;
}

// The order matters: create_schema() opens with the create flag, and a file made there would get
// its mode from the umask. The clock is kept by address and must outlive this object.
Database::Database(std::string db_path, const Clock& clock) : db_path_(std::move(db_path)), clock_(&clock) {
    keep_private(db_path_);
    create_schema();
}

void Database::create_schema() {
    // Opened directly and not through connect(), because whether the file may be written to is
    // only decided below.
    SQLite::Database connection = open_connection(db_path_);
    const store_detail::SchemaState schema = store_detail::open_schema(connection);
    // Asked of the tables themselves after the schema was opened, not worked out from the version
    // number, so the answers also fit a file whose upgrade failed.
    actions_have_task_id_ = store_detail::has_column(connection, "actions", "task_id");
    speech_has_digest_columns_ = store_detail::has_column(connection, "speech_log", "digest_group");
    if (schema.version > store_detail::latest_schema_version()) {
        // A newer build may have changed what the rows mean, so this one must not write into its file; the tables
        // it knows still read as they did.
        read_only_ = true;
        get_logger().log("The database file " + db_path_ + " was written by a newer version of Ozmi (schema " +
                             std::to_string(schema.version) + "; this version knows up to " +
                             std::to_string(store_detail::latest_schema_version()) +
                             "). It is opened read-only: what it holds can be read, but nothing new is stored in it.",
                         "WARNING");
    } else if (!schema.upgrade_failure.empty()) {
        // read_only_ is not set here, so an older layout that could not be upgraded does not by
        // itself stop writing.
        get_logger().log("The database file " + db_path_ + " could not be brought up to date (" +
                             schema.upgrade_failure + "); it is used as it stands.",
                         "WARNING");
    } else if (schema.version < store_detail::latest_schema_version()) {
        // Asked for read-write access to a write-protected file, SQLite opens it for reading only,
        // so opening it raises no error.
        get_logger().log("The database file " + db_path_ +
                             " may only be read, so it cannot be brought up to date; it is opened read-only.",
                         "WARNING");
    }
}

// On a read-only connection a write throws; insert_speech() and set_config() catch that and log
// it.
SQLite::Database Database::connect() const { return open_connection(db_path_, read_only_); }

void Database::save_speech(std::string_view speech_text, const std::vector<std::string>& application_names) {
    const std::string_view text = trim_ascii(speech_text);
    if (text.empty())
        return;
    // Stays without a value for an empty list, which is stored as NULL. The names "A" and "B"
    // become "A, B".
    std::optional<std::string> joined;
    // Building the string can run out of memory, and that must not reach the caller any more than
    // a database error does.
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
    // The callee only gets a view into joined, which lives until the call returns.
    insert_speech(text, joined);
}

void Database::save_speech(std::string_view speech_text, std::string_view application_names) {
    // The name is stored as given, even when it is empty; only the overload without one stores
    // NULL.
    if (const std::string_view text = trim_ascii(speech_text); !text.empty())
        insert_speech(text, application_names);
}

void Database::save_speech(std::string_view speech_text) {
    if (const std::string_view text = trim_ascii(speech_text); !text.empty())
        insert_speech(text, std::nullopt);
}

void Database::insert_speech(std::string_view text, std::optional<std::string_view> application_name) {
    try {
        // Taken before the connection waits for a lock, so the time is when the user spoke.
        const std::string timestamp = local_time_text_micro(clock_->now());
        SQLite::Database connection = connect();
        // Rolls back in its destructor unless commit() was reached. Declared after the connection
        // and before the statement, so that they are destroyed in the reverse order, the
        // connection last.
        SQLite::Transaction transaction(connection);
        SQLite::Statement insert(connection, insert_speech_sql);
        // A view need not end in a zero byte, so it is copied into a string before binding.
        insert.bind(1, std::string(text));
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

// A missing key, a NULL value and a failed read all give the default; only the log tells the
// failure apart. A stored empty text is a value and is returned as such.
std::optional<std::string> Database::get_config(std::string_view key, std::optional<std::string> default_value) const {
    try {
        SQLite::Database connection = connect();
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
        SQLite::Database connection = connect();
        SQLite::Transaction transaction(connection);
        // Replacing writes the whole row anew, so updated_at moves forward even when the value is
        // the same as before.
        SQLite::Statement replace(connection, replace_config_sql);
        replace.bind(1, std::string(key));
        replace.bind(2, std::string(value));
        replace.bind(3, updated_at);
        replace.exec();
        transaction.commit();
        // Reached only after the commit, so true means the value is stored. A file opened
        // read-only ends in the handler below and gives false.
        return true;
    } catch (...) {
        report_failure("setting config ", key);
        return false;
    }
}

} // namespace ozmi
