// One page load of each AI Notes tab against two years of heavy use (200,000 utterances, 20,000 tasks, 40,000
// actions), the way the window does it on the GUI thread: the store query, the TASK tab's priority lookup and the
// building of the ten cards, with the old cards freed. "priority/" compares the TASK tab's one-statement lookup
// for a page with reading the whole task table once per action on it.

#include "bench_folder.h"
#include "shell/logger.h"
#include "store/database.h"
#include "ui/notes/action_priority.h"
#include "ui/notes/action_tab.h"
#include "ui/notes/notes_window.h"
#include "ui/notes/records_tab.h"
#include "ui/notes/task_tab.h"

#include <QApplication>
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr int utterance_rows = 200000;
constexpr int task_rows = 20000;
constexpr int action_rows = 40000;
// Utterances after the last run are still waiting.
constexpr int waiting = 40;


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
    const auto utterance_step = two_years / utterance_rows;
    for (int i = 0; i < utterance_rows; ++i) {
        // A little jitter, in whole microseconds, so that fractions and exact seconds both occur.
        const auto when = first_day + utterance_step * i + std::chrono::microseconds((i * 7919) % 1000000);
        const std::string text = "remind me to send the quarterly report to Dana before Friday, note " +
                                 std::to_string(i);
        const std::string timestamp = ozmi::local_time_text_micro(when);
        sqlite3_bind_text(speech, 1, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(speech, 2, "code, chrome, slack", -1, SQLITE_STATIC);
        sqlite3_bind_text(speech, 3, timestamp.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(speech, 4, i < utterance_rows - waiting ? 1 : 0);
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
    for (int i = 0; i < task_rows; ++i) {
        const std::string title = "Quarterly report for Dana " + std::to_string(i);
        const std::string created_at = run_time(i, task_rows);
        sqlite3_bind_int64(task, 1, static_cast<long long>(i) * utterance_rows / task_rows + 1);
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
    for (int i = 0; i < action_rows; ++i) {
        const std::string title = "[Dana] Send the draft " + std::to_string(i);
        const std::string created_at = run_time(i, action_rows);
        const bool done = i % 4 == 0;
        sqlite3_bind_int64(action, 1, static_cast<long long>(i) * utterance_rows / action_rows + 1);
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

ozmi::bench::BenchFolder& folder() {
    static ozmi::bench::BenchFolder instance("notes_bench");
    return instance;
}

const std::string some_day = "2024-05-01";

void timed(benchmark::internal::Benchmark* bench) {
    bench->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(10)->ReportAggregatesOnly(true);
}

struct Window {
    Window() : db(folder().db_path().string()) {
        ozmi::NotesWindow::Parts parts;
        parts.database = &db;
        parts.icon_images = &icons;
        window = std::make_unique<ozmi::NotesWindow>(std::move(parts));
        window->open(QRect(440, 20, 600, 700));
        QCoreApplication::processEvents();
    }
    ozmi::Database db;
    ozmi::IconImages icons;
    std::unique_ptr<ozmi::NotesWindow> window;
};

// A window of its own for every figure, since a picked day can only be dropped by closing the window.
std::unique_ptr<Window>& current_window() {
    static std::unique_ptr<Window> instance;
    return instance;
}

Window& fresh_window() {
    current_window().reset();
    current_window() = std::make_unique<Window>();
    return *current_window();
}

int last_page(std::int64_t total) { return static_cast<int>((total + 9) / 10); }

void register_tab(const std::string& tab, const std::function<void(ozmi::NotesWindow&, int)>& load,
                  const std::function<std::int64_t(const ozmi::Database&, const std::optional<std::string>&)>& count) {
    for (const bool one_day : {false, true}) {
        for (const bool last : {false, true}) {
            const std::optional<std::string> filter = one_day ? std::optional<std::string>(some_day) : std::nullopt;
            const std::string label = "page load/" + tab + (last ? "/last page" : "/page 1") + (one_day ? "/one day" : "/all");
            timed(benchmark::RegisterBenchmark(label.c_str(), [=](benchmark::State& state) {
                Window& w = fresh_window();
                w.window->switch_tab(tab);
                if (one_day)
                    w.window->on_date_selected(QDate::fromString(QString::fromStdString(some_day), Qt::ISODate));
                const int page = last ? last_page(count(w.db, filter)) : 1;
                // The event loop runs as it would between two clicks: the old cards are freed and the new page is
                // laid out and painted, all inside the figure.
                for (auto _ : state) {
                    load(*w.window, page);
                    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                    QCoreApplication::processEvents();
                }
                state.counters["page"] = page;
            }));
        }
    }
}

// The lookup as first specified: the whole task table, newest first, read once for every action with an utterance.
std::vector<std::string> full_scan_priorities(const ozmi::Database& db, const std::vector<ozmi::ActionRecord>& actions) {
    std::vector<std::string> priorities;
    for (const ozmi::ActionRecord& action : actions) {
        std::string priority = "medium";
        if (action.speech_log_id) {
            for (const ozmi::TaskRecord& task : db.get_all_tasks()) {
                if (task.speech_log_id == action.speech_log_id) {
                    priority = task.priority;
                    break;
                }
            }
        }
        priorities.push_back(priority);
    }
    return priorities;
}

void register_all() {
    register_tab("task", [](ozmi::NotesWindow& w, int page) { w.load_task_page(page); },
                 [](const ozmi::Database& db, const std::optional<std::string>& f) { return db.get_tasks_paginated(1, 10, f).total; });
    register_tab("action", [](ozmi::NotesWindow& w, int page) { w.load_action_page(page); },
                 [](const ozmi::Database& db, const std::optional<std::string>& f) { return db.get_actions_paginated(1, 10, f).total; });
    register_tab("logs", [](ozmi::NotesWindow& w, int page) { w.load_log_page(page); },
                 [](const ozmi::Database& db, const std::optional<std::string>& f) { return db.get_speech_paginated(1, 10, f).total; });

    // The store's part of a page load, for the split of the figures above.
    for (const bool one_day : {false, true}) {
        const std::optional<std::string> filter = one_day ? std::optional<std::string>(some_day) : std::nullopt;
        const std::string suffix = one_day ? "/page 1/one day" : "/page 1/all";
        timed(benchmark::RegisterBenchmark(("store only/task" + suffix).c_str(), [filter](benchmark::State& state) {
            const ozmi::Database db(folder().db_path().string());
            for (auto _ : state)
                benchmark::DoNotOptimize(db.get_tasks_paginated(1, 10, filter));
        }));
        timed(benchmark::RegisterBenchmark(("store only/action" + suffix).c_str(), [filter](benchmark::State& state) {
            const ozmi::Database db(folder().db_path().string());
            for (auto _ : state)
                benchmark::DoNotOptimize(db.get_actions_paginated(1, 10, filter));
        }));
        timed(benchmark::RegisterBenchmark(("store only/logs" + suffix).c_str(), [filter](benchmark::State& state) {
            const ozmi::Database db(folder().db_path().string());
            for (auto _ : state)
                benchmark::DoNotOptimize(db.get_speech_paginated(1, 10, filter));
        }));
    }

    timed(benchmark::RegisterBenchmark("priority/one statement per page", [](benchmark::State& state) {
        const ozmi::Database db(folder().db_path().string());
        const auto actions = db.get_actions_paginated(1, 10).records;
        std::vector<std::int64_t> ids;
        for (const auto& action : actions)
            if (action.speech_log_id)
                ids.push_back(*action.speech_log_id);
        for (auto _ : state)
            benchmark::DoNotOptimize(ozmi::newest_task_priorities(db.db_path(), ids));
        state.counters["utterances"] = static_cast<double>(ids.size());
    }));
    timed(benchmark::RegisterBenchmark("priority/whole task table per action", [](benchmark::State& state) {
        const ozmi::Database db(folder().db_path().string());
        const auto actions = db.get_actions_paginated(1, 10).records;
        for (auto _ : state)
            benchmark::DoNotOptimize(full_scan_priorities(db, actions));
    }));
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    const auto started = std::chrono::steady_clock::now();
    fill(folder().db_path());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cerr << "generated " << utterance_rows << " utterances, " << task_rows << " tasks and " << action_rows
              << " actions in " << seconds << " s; file " << fs::file_size(folder().db_path()) / (1024 * 1024)
              << " MiB\n";
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    current_window().reset();
    return 0;
}
