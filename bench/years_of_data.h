/*
 * Fills an SQLite file with rows whose times are spread over 730 days from a fixed local date. The
 * store's Database is constructed first to provide the tables, then fill writes speech, tasks and
 * actions in that order over a second connection, a Bare, which benchmarks can also use for
 * statements of their own. Failed SQLite calls become exceptions through check. Nothing is drawn
 * at random, so the rows are the same from run to run in one time zone.
 */
#pragma once

// Two years of heavy use, generated for the benchmarks: 200,000 utterances, 20,000 tasks and 40,000 actions,
// written in one transaction straight through the sqlite3 library into a file the store made.

#include "store/database.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace ozmi::bench::years {

namespace fs = std::filesystem;
using std::chrono::system_clock;

inline constexpr int UTTERANCES = 200000;
inline constexpr int TASKS = 20000;
inline constexpr int ACTIONS = 40000;
// Utterances after the last run are still waiting.
inline constexpr int WAITING = 40;

// One test serves open, prepare, exec and step, so a row or a finished statement passes as well as
// OK; a caller that must tell them apart looks at the code itself.
inline void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

class Bare {
public:
    explicit Bare(const std::string& path) {
        // Without the create flag a missing file is an error, so the store has to make it first.
        check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open");
        sqlite3_busy_timeout(db_, 5000);
    }
    // sqlite3_close refuses while statements are open, so whoever takes a statement from prepare
    // must finalize it before this object goes.
    ~Bare() { sqlite3_close(db_); }
    Bare(const Bare&) = delete;
    Bare& operator=(const Bare&) = delete;

    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), db_, sql);
        return statement;
    }
    void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql); }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline system_clock::time_point local_midnight(int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    parts.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&parts));
}

const system_clock::time_point first_day = local_midnight(2023, 5, 1);
const system_clock::duration two_years = std::chrono::hours(24 * 730);

// Generated in one transaction; the schema and its indexes come from Database itself.
inline void fill(const fs::path& path) {
    ozmi::Database schema(path.string());
    Bare db(path.string());
    db.exec("BEGIN");

    sqlite3_stmt* speech = db.prepare(
        "INSERT INTO speech_log (speech_text, application_name, timestamp, ai_processed) VALUES (?, ?, ?, ?)");
    // 63,072,000 seconds over 200,000 rows is 315.36 seconds. The jitter added below stays under
    // one second, so times still rise with i, and its largest product, 199,999 * 7919 =
    // 1,583,792,081, fits an int.
    const auto utterance_step = two_years / UTTERANCES;
    for (int i = 0; i < UTTERANCES; ++i) {
        // A little jitter, in whole microseconds, so that fractions and exact seconds both occur.
        const auto when = first_day + utterance_step * i + std::chrono::microseconds((i * 7919) % 1000000);
        const std::string text = "remind me to send the quarterly report to Dana before Friday, note " +
                                 std::to_string(i);
        const std::string timestamp = ozmi::local_time_text_micro(when);
        // This string ends with the iteration, so SQLite takes a copy; the literal bound next
        // lives on and needs none.
        sqlite3_bind_text(speech, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(speech, 2, "code, chrome, slack", -1, SQLITE_STATIC);
        sqlite3_bind_text(speech, 3, timestamp.c_str(), -1, SQLITE_TRANSIENT);
        // Rows 199,960 to 199,999, the newest forty, get 0.
        sqlite3_bind_int(speech, 4, i < UTTERANCES - WAITING ? 1 : 0);
        check(sqlite3_step(speech), db.handle(), "insert utterance");
        // A stepped statement must be reset before new values can be bound to it.
        sqlite3_reset(speech);
    }
    sqlite3_finalize(speech);

    // The rows of one processing run share their second, as they do when the processor saves them.
    constexpr int runs = 730 * 8;
    auto run_time = [](int row, int rows) {
        // For 20,000 tasks, rows 0 to 3 fall in run 0 and row 4 in run 1, as 4 * 5840 / 20,000 is
        // 1.168, cut to 1. Runs are three hours apart.
        const int run = static_cast<int>(static_cast<long long>(row) * runs / rows);
        return ozmi::local_time_text_seconds(first_day + std::chrono::hours(3) * run + std::chrono::seconds(2));
    };
    sqlite3_stmt* task = db.prepare("INSERT INTO TASKS (speech_log_id, title, description, priority, status, "
                                    "category, due_date, completed, created_at) VALUES (?, ?, ?, ?, 'pending', "
                                    "'Work', ?, 0, ?)");
    static const char* priorities[] = {"high", "medium", "low"};
    for (int i = 0; i < TASKS; ++i) {
        const std::string title = "Quarterly report for Dana " + std::to_string(i);
        const std::string created_at = run_time(i, TASKS);
        // Tasks point at every tenth utterance: 1, 11 and so on up to 199,991, which stays within
        // 200,000 ids counted from 1.
        sqlite3_bind_int64(task, 1, static_cast<long long>(i) * UTTERANCES / TASKS + 1);
        sqlite3_bind_text(task, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(task, 3, "Collect the figures, write the summary and send it before Friday.", -1,
                          SQLITE_STATIC);
        sqlite3_bind_text(task, 4, priorities[i % 3], -1, SQLITE_STATIC);
        sqlite3_bind_text(task, 5, "Friday", -1, SQLITE_STATIC);
        sqlite3_bind_text(task, 6, created_at.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(task), db.handle(), "insert task");
        sqlite3_reset(task);
    }
    sqlite3_finalize(task);

    sqlite3_stmt* action = db.prepare("INSERT INTO ACTIONS (speech_log_id, title, status, due_date, completed, "
                                      "created_at) VALUES (?, ?, ?, NULL, ?, ?)");
    for (int i = 0; i < ACTIONS; ++i) {
        const std::string title = "[Dana] Send the draft " + std::to_string(i);
        const std::string created_at = run_time(i, ACTIONS);
        // Rows 0, 4, 8 and so on are done, 10,000 in all; status and completed are both set from
        // this flag so that they agree.
        const bool done = i % 4 == 0;
        sqlite3_bind_int64(action, 1, static_cast<long long>(i) * UTTERANCES / ACTIONS + 1);
        sqlite3_bind_text(action, 2, title.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(action, 3, done ? "done" : "todo", -1, SQLITE_STATIC);
        sqlite3_bind_int(action, 4, done ? 1 : 0);
        sqlite3_bind_text(action, 5, created_at.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(action), db.handle(), "insert action");
        sqlite3_reset(action);
    }
    sqlite3_finalize(action);
    db.exec("COMMIT");
}

} // namespace ozmi::bench::years
