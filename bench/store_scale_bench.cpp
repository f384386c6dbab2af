// The notes window's calls against two years of heavy use: 200,000 utterances, 20,000 tasks and 40,000 actions.
// Each call through Database pays for its own connection, as on the GUI thread. The "bare/" figures run the same
// statements straight through the sqlite3 library, also on a connection of their own, as the floor; "bare/as
// worded" is the newest-first statement that steps over the whole OFFSET, for comparison with the store's
// reading of an old page from the oldest end.

#include "bench_folder.h"
#include "shell/logger.h"
#include "store/database.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr int utterances = 200000;
constexpr int tasks = 20000;
constexpr int actions = 40000;
constexpr int per_page = 10;
// Utterances after the last run are still waiting.
constexpr int waiting = 40;

using ozmi::bench::BenchFolder;

void check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

class Bare {
public:
    explicit Bare(const std::string& path) {
        check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), db_, "open");
        sqlite3_busy_timeout(db_, 5000);
    }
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

system_clock::time_point local_midnight(int year, int month, int day) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_isdst = -1;
    return system_clock::from_time_t(std::mktime(&parts));
}

const system_clock::time_point first_day = local_midnight(2023, 5, 1);
const system_clock::duration two_years = std::chrono::hours(24 * 730);

// Generated in one transaction; the schema and its indexes come from Database itself.
void fill(const fs::path& path) {
    ozmi::Database schema(path.string());
    Bare db(path.string());
    db.exec("BEGIN");

    sqlite3_stmt* speech = db.prepare(
        "INSERT INTO speech_log (speech_text, application_name, timestamp, ai_processed) VALUES (?, ?, ?, ?)");
    const auto utterance_step = two_years / utterances;
    for (int i = 0; i < utterances; ++i) {
        // A little jitter, in whole microseconds, so that fractions and exact seconds both occur.
        const auto when = first_day + utterance_step * i + std::chrono::microseconds((i * 7919) % 1000000);
        const std::string text = "remind me to send the quarterly report to Dana before Friday, note " +
                                 std::to_string(i);
        const std::string timestamp = ozmi::local_time_text_micro(when);
        sqlite3_bind_text(speech, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(speech, 2, "code, chrome, slack", -1, SQLITE_STATIC);
        sqlite3_bind_text(speech, 3, timestamp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(speech, 4, i < utterances - waiting ? 1 : 0);
        check(sqlite3_step(speech), db.handle(), "insert utterance");
        sqlite3_reset(speech);
    }
    sqlite3_finalize(speech);

    // The rows of one processing run share their second, as they do when the processor saves them.
    constexpr int runs = 730 * 8;
    auto run_time = [](int row, int rows) {
        const int run = static_cast<int>(static_cast<long long>(row) * runs / rows);
        return ozmi::local_time_text_seconds(first_day + std::chrono::hours(3) * run + std::chrono::seconds(2));
    };
    sqlite3_stmt* task = db.prepare("INSERT INTO tasks (speech_log_id, title, description, priority, status, "
                                    "category, due_date, completed, created_at) VALUES (?, ?, ?, ?, 'pending', "
                                    "'Work', ?, 0, ?)");
    static const char* priorities[] = {"high", "medium", "low"};
    for (int i = 0; i < tasks; ++i) {
        const std::string title = "Quarterly report for Dana " + std::to_string(i);
        const std::string created_at = run_time(i, tasks);
        sqlite3_bind_int64(task, 1, static_cast<long long>(i) * utterances / tasks + 1);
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

    sqlite3_stmt* action = db.prepare("INSERT INTO actions (speech_log_id, title, status, due_date, completed, "
                                      "created_at) VALUES (?, ?, ?, NULL, ?, ?)");
    for (int i = 0; i < actions; ++i) {
        const std::string title = "[Dana] Send the draft " + std::to_string(i);
        const std::string created_at = run_time(i, actions);
        const bool done = i % 4 == 0;
        sqlite3_bind_int64(action, 1, static_cast<long long>(i) * utterances / actions + 1);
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

BenchFolder& folder() {
    static BenchFolder instance("store_scale_bench");
    return instance;
}

// ---------------------------------------------------------------------------------------------------------------
// The statements as the store runs them, for the floor

struct Listing {
    std::string table;
    std::string columns;
    std::string time_column;
};

const Listing speech_listing{"speech_log", "id, speech_text, application_name, timestamp", "timestamp"};
const Listing task_listing{"tasks",
                           "id, speech_log_id, title, description, priority, status, category, due_date, completed,"
                           " created_at",
                           "created_at"};
const Listing action_listing{"actions", "id, speech_log_id, title, status, due_date, completed, created_at",
                             "created_at"};

struct BareQuery {
    std::string sql;
    std::vector<std::string> texts;
    std::vector<long long> integers;
};

// Binds the texts, then the integers; steps every row and touches every column, as building records would.
long long run_bare(Bare& db, const BareQuery& query) {
    sqlite3_stmt* statement = db.prepare(query.sql.c_str());
    int index = 1;
    for (const auto& text : query.texts)
        sqlite3_bind_text(statement, index++, text.c_str(), -1, SQLITE_TRANSIENT);
    for (const long long value : query.integers)
        sqlite3_bind_int64(statement, index++, value);
    long long bytes = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            sqlite3_column_text(statement, column);
            bytes += sqlite3_column_bytes(statement, column);
        }
    }
    check(rc, db.handle(), query.sql.c_str());
    sqlite3_finalize(statement);
    return bytes;
}

std::string where(const Listing& listing, bool filtered) {
    return filtered ? " WHERE DATE(" + listing.time_column + ") = DATE(?)" : "";
}

// The count and the page on one fresh connection, reading an old page from the oldest end as the store does
// unless {as_worded}.
long long bare_page(const Listing& listing, long long page, const std::optional<std::string>& filter, bool as_worded) {
    Bare db(folder().db_path().string());
    const bool filtered = filter.has_value();
    std::vector<std::string> texts;
    if (filtered)
        texts.push_back(*filter);
    sqlite3_stmt* count = db.prepare(("SELECT COUNT(*) FROM " + listing.table + where(listing, filtered)).c_str());
    if (filtered)
        sqlite3_bind_text(count, 1, filter->c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(count), db.handle(), "count");
    const long long total = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);

    const long long offset = (page - 1) * per_page;
    const long long remaining = total - offset;
    const bool from_oldest_end = !as_worded && remaining > 0 && remaining < offset;
    const char* direction = from_oldest_end ? " ASC" : " DESC";
    const long long limit = from_oldest_end ? std::min<long long>(per_page, remaining) : per_page;
    const long long skip = from_oldest_end ? remaining - limit : offset;
    const std::string order = as_worded ? " ORDER BY " + listing.time_column + " DESC"
                                        : " ORDER BY " + listing.time_column + direction + ", id" + direction;
    return run_bare(db, {"SELECT " + listing.columns + " FROM " + listing.table + where(listing, filtered) + order +
                             " LIMIT ? OFFSET ?",
                         texts,
                         {limit, skip}});
}

long long count_rows(const Listing& listing, const std::optional<std::string>& filter) {
    Bare db(folder().db_path().string());
    sqlite3_stmt* count = db.prepare(("SELECT COUNT(*) FROM " + listing.table + where(listing, filter.has_value())).c_str());
    if (filter)
        sqlite3_bind_text(count, 1, filter->c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(count), db.handle(), "count");
    const long long total = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    return total;
}

long long last_page(const Listing& listing, const std::optional<std::string>& filter) {
    return (count_rows(listing, filter) + per_page - 1) / per_page;
}

const std::string some_day = "2024-05-01";
const std::string interval_start = "2024-05-01 03:00:00";
const std::string interval_end = "2024-05-01 06:00:00";

// Medians over repetitions, in wall-clock time: the GUI thread waits for the file as well as the processor.
void timed(benchmark::internal::Benchmark* bench) {
    bench->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
}

void register_page(const std::string& name, const Listing& listing, const std::optional<std::string>& filter,
                   bool last, const std::function<std::size_t(const ozmi::Database&, int, const std::optional<std::string>&)>& call) {
    const int page = last ? static_cast<int>(last_page(listing, filter)) : 1;
    const std::string label = name + (last ? "/last page" : "/page 1") + (filter ? "/one day" : "/all");
    timed(benchmark::RegisterBenchmark(("store/" + label).c_str(), [call, page, filter](benchmark::State& state) {
        const ozmi::Database db(folder().db_path().string());
        std::size_t rows = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(rows = call(db, page, filter));
        state.counters["rows"] = static_cast<double>(rows);
    }));
    timed(benchmark::RegisterBenchmark(("bare/" + label).c_str(), [listing, page, filter](benchmark::State& state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(bare_page(listing, page, filter, false));
    }));
    if (last && !filter) {
        timed(benchmark::RegisterBenchmark(("bare/as worded/" + label).c_str(), [listing, page, filter](benchmark::State& state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(bare_page(listing, page, filter, true));
        }));
    }
}

void register_all() {
    for (const bool last : {false, true}) {
        for (const auto& filter : {std::optional<std::string>(), std::optional<std::string>(some_day)}) {
            register_page("get_speech_paginated", speech_listing, filter, last,
                          [](const ozmi::Database& db, int page, const std::optional<std::string>& f) {
                              return db.get_speech_paginated(page, per_page, f).records.size();
                          });
            register_page("get_tasks_paginated", task_listing, filter, last,
                          [](const ozmi::Database& db, int page, const std::optional<std::string>& f) {
                              return db.get_tasks_paginated(page, per_page, f).records.size();
                          });
            register_page("get_actions_paginated", action_listing, filter, last,
                          [](const ozmi::Database& db, int page, const std::optional<std::string>& f) {
                              return db.get_actions_paginated(page, per_page, f).records.size();
                          });
        }
    }

    for (const bool unprocessed_only : {true, false}) {
        const std::string label = std::string("get_logs_from_time_range/three hours/") +
                                  (unprocessed_only ? "waiting only" : "all");
        timed(benchmark::RegisterBenchmark(("store/" + label).c_str(), [unprocessed_only](benchmark::State& state) {
            const ozmi::Database db(folder().db_path().string());
            std::size_t rows = 0;
            for (auto _ : state)
                benchmark::DoNotOptimize(rows = db.get_logs_from_time_range(interval_start, interval_end,
                                                                            unprocessed_only).size());
            state.counters["rows"] = static_cast<double>(rows);
        }));
        timed(benchmark::RegisterBenchmark(("bare/" + label).c_str(), [unprocessed_only](benchmark::State& state) {
            const std::string sql = std::string("SELECT id, speech_text, application_name, timestamp FROM speech_log"
                                                " WHERE timestamp >= ? AND timestamp < ? AND speech_text IS NOT NULL"
                                                " AND speech_text != ''") +
                                    (unprocessed_only ? " AND ai_processed = 0" : "") +
                                    " ORDER BY timestamp ASC, id ASC";
            for (auto _ : state) {
                Bare db(folder().db_path().string());
                benchmark::DoNotOptimize(run_bare(db, {sql, {interval_start, interval_end}, {}}));
            }
        }));
    }

    timed(benchmark::RegisterBenchmark("store/get_unprocessed_logs(1)", [](benchmark::State& state) {
        const ozmi::Database db(folder().db_path().string());
        for (auto _ : state)
            benchmark::DoNotOptimize(db.get_unprocessed_logs(1));
    }));
    timed(benchmark::RegisterBenchmark("bare/get_unprocessed_logs(1)", [](benchmark::State& state) {
        for (auto _ : state) {
            Bare db(folder().db_path().string());
            benchmark::DoNotOptimize(run_bare(db, {"SELECT id, speech_text, application_name, timestamp FROM "
                                                   "speech_log WHERE ai_processed = 0 AND speech_text IS NOT NULL "
                                                   "AND speech_text != '' ORDER BY timestamp ASC, id ASC LIMIT ?",
                                                   {},
                                                   {1}}));
        }
    }));
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const auto started = std::chrono::steady_clock::now();
    fill(folder().db_path());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "generated " << utterances << " utterances, " << tasks << " tasks and " << actions
              << " actions in " << seconds << " s; file " << fs::file_size(folder().db_path()) / (1024 * 1024)
              << " MiB\n";
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
