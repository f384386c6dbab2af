// One page load of each AI Notes tab against two years of heavy use (200,000 utterances, 20,000 tasks, 40,000
// actions), the way the window does it on the GUI thread: the store query, the TASK tab's priority lookup and the
// building of the ten cards, with the old cards freed. "priority/" compares the TASK tab's one-statement lookup
// for a page with reading the whole task table once per action on it.

#include "bench_folder.h"
#include "years_of_data.h"
#include "base/logger.h"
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

constexpr int utterance_rows = ozmi::bench::years::UTTERANCES;
constexpr int task_rows = ozmi::bench::years::TASKS;
constexpr int action_rows = ozmi::bench::years::ACTIONS;
// Utterances after the last run are still waiting.
constexpr int waiting = ozmi::bench::years::WAITING;


using ozmi::bench::years::Bare;
using ozmi::bench::years::check;
using ozmi::bench::years::fill;
using ozmi::bench::years::local_midnight;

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
