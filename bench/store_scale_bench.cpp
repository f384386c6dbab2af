// The notes window's calls against two years of heavy use: 200,000 utterances, 20,000 tasks and 40,000 actions.
// Each call through Database pays for its own connection, as on the GUI thread. The "bare/" figures run the same
// statements straight through the sqlite3 library, also on a connection of their own, as the floor; "bare/as
// worded" is the newest-first statement that steps over the whole OFFSET, for comparison with the store's
// reading of an old page from the oldest end.

#include "bench_folder.h"
#include "years_of_data.h"
#include "base/logger.h"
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

constexpr int utterances = ozmi::bench::years::UTTERANCES;
constexpr int tasks = ozmi::bench::years::TASKS;
constexpr int actions = ozmi::bench::years::ACTIONS;
// The store calls and the bare statements must ask for the same page size, or their figures would
// measure different work.
constexpr int per_page = 10;
// Utterances after the last run are still waiting.
constexpr int waiting = ozmi::bench::years::WAITING;

using ozmi::bench::BenchFolder;

using ozmi::bench::years::Bare;
using ozmi::bench::years::check;
using ozmi::bench::years::fill;
using ozmi::bench::years::local_midnight;

// Made on the first call, when main fills the file; later calls return the same object, so the
// timed code reads the data generated there.
BenchFolder& folder() {
    static BenchFolder instance("store_scale_bench");
    return instance;
}

// ---------------------------------------------------------------------------------------------------------------
// The statements as the store runs them, for the floor

struct Listing {
    // These strings are joined into the SQL text, because a placeholder cannot stand for a table
    // or column name; they must stay constants of the code.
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

// Values are bound by position, texts first, so a statement must have its text placeholders before
// its integer ones, as in DATE(?) followed by LIMIT ? OFFSET ?.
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
            // Asking for the text first turns numbers into text, so that the byte count below is
            // the length of that text; a NULL column adds 0.
            sqlite3_column_text(statement, column);
            bytes += sqlite3_column_bytes(statement, column);
        }
    }
    // The loop ends on anything but a row, so this tells a finished result from a failed step.
    check(rc, db.handle(), query.sql.c_str());
    sqlite3_finalize(statement);
    return bytes;
}

// DATE() cuts both sides to the day, so "2024-05-01" matches every time on that date. With the
// column inside a function, an ordinary index on it cannot narrow the search.
std::string where(const Listing& listing, bool filtered) {
    return filtered ? " WHERE DATE(" + listing.time_column + ") = DATE(?)" : "";
}

// The count and the page on one fresh connection, reading an old page from the oldest end as the store does
// unless {as_worded}.
long long bare_page(const Listing& listing, long long page, const std::optional<std::string>& filter, bool as_worded) {
    // Opened inside the call so that each timed iteration pays for connecting, as a store call
    // does.
    Bare db(folder().db_path().string());
    const bool filtered = filter.has_value();
    std::vector<std::string> texts;
    if (filtered)
        texts.push_back(*filter);
    sqlite3_stmt* count = db.prepare(("SELECT COUNT(*) FROM " + listing.table + where(listing, filtered)).c_str());
    if (filtered)
        sqlite3_bind_text(count, 1, filter->c_str(), -1, SQLITE_TRANSIENT);
    check(sqlite3_step(count), db.handle(), "count");
    // COUNT(*) gives one row even when nothing matches, so there is a value to read; it has to be
    // read before the statement is finalized.
    const long long total = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);

    const long long offset = (page - 1) * per_page;
    const long long remaining = total - offset;
    // With 95 rows, page 7 has offset 60 and 35 rows remaining. As 35 is below 60, the scan runs
    // oldest first with limit 10 and skip 25: rows 26 to 35 from the old end, which are rows 61 to
    // 70 from the new end. Page 10 has 5 remaining, so the limit drops to 5 and the skip is 0; a
    // limit of 10 would bring in rows of page 9.
    const bool from_oldest_end = !as_worded && remaining > 0 && remaining < offset;
    const char* direction = from_oldest_end ? " ASC" : " DESC";
    const long long limit = from_oldest_end ? std::min<long long>(per_page, remaining) : per_page;
    const long long skip = from_oldest_end ? remaining - limit : offset;
    // Many tasks and actions share a second, so id settles the ties. It turns together with the
    // time column, which makes the oldest-first order the exact reverse of the newest-first one;
    // otherwise the two ends could cut pages at different rows.
    const std::string order = as_worded ? " ORDER BY " + listing.time_column + " DESC"
                                        : " ORDER BY " + listing.time_column + direction + ", id" + direction;
    // A page read from the old end arrives in reverse and is left so, since run_bare only adds up
    // bytes.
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

// Rounds up: 200,000 rows give page 20,000, and 274 rows give page 28. No rows give 0.
long long last_page(const Listing& listing, const std::optional<std::string>& filter) {
    return (count_rows(listing, filter) + per_page - 1) / per_page;
}

// This day lies 366 days after the first generated one, about halfway through the data. At one
// utterance every 315.36 seconds it holds about 274 of them.
const std::string some_day = "2024-05-01";
// The bare statement includes the start and excludes the end; these three hours hold about 34
// utterances.
const std::string interval_start = "2024-05-01 03:00:00";
const std::string interval_end = "2024-05-01 06:00:00";

// Medians over repetitions, in wall-clock time: the GUI thread waits for the file as well as the processor.
void timed(benchmark::internal::Benchmark* bench) {
    bench->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(15)->ReportAggregatesOnly(true);
}

void register_page(const std::string& name, const Listing& listing, const std::optional<std::string>& filter,
                   bool last, const std::function<std::size_t(const ozmi::Database&, int, const std::optional<std::string>&)>& call) {
    // Finding the last page counts rows while registering, so the file must be filled by then; it
    // also keeps this lookup out of the timing.
    const int page = last ? static_cast<int>(last_page(listing, filter)) : 1;
    const std::string label = name + (last ? "/last page" : "/page 1") + (filter ? "/one day" : "/all");
    // The body runs later, from RunSpecifiedBenchmarks, when this function's arguments are gone,
    // so it captures copies and not references.
    timed(benchmark::RegisterBenchmark(("store/" + label).c_str(), [call, page, filter](benchmark::State& state) {
        const ozmi::Database db(folder().db_path().string());
        std::size_t rows = 0;
        for (auto _ : state)
            benchmark::DoNotOptimize(rows = call(db, page, filter));
        // The size of the last result goes into the report, where an unexpectedly empty or short
        // page would show.
        state.counters["rows"] = static_cast<double>(rows);
    }));
    timed(benchmark::RegisterBenchmark(("bare/" + label).c_str(), [listing, page, filter](benchmark::State& state) {
        for (auto _ : state)
            benchmark::DoNotOptimize(bare_page(listing, page, filter, false));
    }));
    // The unfiltered last page has the largest offset, so the two readings differ most here: for
    // speech_log, 199,990 rows stepped over against none.
    if (last && !filter) {
        timed(benchmark::RegisterBenchmark(("bare/as worded/" + label).c_str(), [listing, page, filter](benchmark::State& state) {
            for (auto _ : state)
                benchmark::DoNotOptimize(bare_page(listing, page, filter, true));
        }));
    }
}

void register_all() {
    // Two pages, with and without a day, over three tables make twelve store benchmarks, each with
    // a bare twin, and three more for the "as worded" reading.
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

    // The waiting utterances all lie in the last few hours of the two years, so "waiting only"
    // matches no row on this day and measures the cost of finding nothing.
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

    // In time order the oldest waiting utterance comes after 199,960 processed ones, so the figure
    // depends on how quickly the lookup gets past them.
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
    // Written to the error stream so that it does not mix with the benchmark report on standard
    // output.
    std::cerr << "generated " << utterances << " utterances, " << tasks << " tasks and " << actions
              << " actions in " << seconds << " s; file " << fs::file_size(folder().db_path()) / (1024 * 1024)
              << " MiB\n";
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
