#include "store/database.h"

#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <thread>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::local_time;
using ::testing::HasSubstr;

// One call of each operation against a file that has, while healthy, something for every one of them to find;
// true when the call answered with its failure value.
struct Operation {
    // Must match the log text between "Exception in " and the colon. Its first word also decides
    // is_void_operation(), so rewording it can change how the entry is judged.
    const char* context;
    std::function<bool(Database&)> failed;
};

const std::vector<Operation> operations{
    {"retrieving paginated speech",
     [](Database& db) {
         const auto page = db.get_speech_paginated();
         return page.records.empty() && page.total == 0;
     }},
    {"retrieving unprocessed logs", [](Database& db) { return db.get_unprocessed_logs().empty(); }},
    {"retrieving logs from time range",
     [](Database& db) { return db.get_logs_from_time_range("2024-05-01 00:00:00", "2024-05-02 00:00:00").empty(); }},
    // In this order, before the utterance is marked: the first refusal sets it aside, for the two after it to find.
    {"counting a refused group", [](Database& db) { return !db.count_digest_refusal({1}, "refused", 1); }},
    {"reading the set-aside utterances", [](Database& db) { return db.get_set_aside_errors({1}).empty(); }},
    {"retrying a set-aside group", [](Database& db) { return db.retry_set_aside_group(1) == 0; }},
    // The operations that return nothing are judged by the file afterwards.
    {"marking log as processed",
     [](Database& db) {
         db.mark_log_processed(1);
         return true;
     }},
    {"saving task", [](Database& db) { return !db.save_task(1, "refused", "").has_value(); }},
    {"saving action", [](Database& db) { return !db.save_action(1, "refused").has_value(); }},
    {"retrieving tasks", [](Database& db) { return db.get_all_tasks().empty(); }},
    {"retrieving paginated tasks",
     [](Database& db) {
         const auto page = db.get_tasks_paginated(1, 10, "2024-05-01");
         return page.records.empty() && page.total == 0;
     }},
    {"retrieving paginated actions",
     [](Database& db) {
         const auto page = db.get_actions_paginated();
         return page.records.empty() && page.total == 0;
     }},
    {"updating action status",
     [](Database& db) {
         db.update_action_status(1, "done", true);
         return true;
     }},
    {"getting/creating scheduled run",
     [](Database& db) { return !db.get_or_create_scheduled_run("2024-05-01 12:00:00").has_value(); }},
    {"getting unprocessed scheduled runs", [](Database& db) { return db.get_unprocessed_scheduled_runs().empty(); }},
    {"marking scheduled run as completed",
     [](Database& db) {
         db.mark_scheduled_run_completed("2024-05-01 09:00:00", 5);
         return true;
     }},
    {"checking scheduled run status",
     [](Database& db) { return !db.is_scheduled_run_processed("2024-05-01 06:00:00"); }},
};

// Something wrong with the file from begin() until the returned guard is dropped.
struct Trouble {
    std::string label;
    // The guard is a shared_ptr<void> so that a held lock and a swapped file can be returned
    // alike; dropping the last reference ends the trouble.
    std::function<std::shared_ptr<void>(const fs::path& db)> begin;
};

std::ostream& operator<<(std::ostream& out, const Trouble& t) { return out << t.label; }

// Moves the file aside, puts {damage} in its place, and moves it back at the end.
std::shared_ptr<void> replaced_by(const fs::path& db, const std::function<void(const fs::path&)>& damage) {
    const fs::path aside = db.string() + ".aside";
    fs::rename(db, aside);
    damage(db);
    // A shared_ptr built with a deleter runs it even for a null pointer, so this one owns nothing
    // and serves only as a clean-up action. The paths are captured by value because they outlive
    // this call.
    return std::shared_ptr<void>(nullptr, [db, aside](void*) {
        // Clears whatever is at the path by then, be it the damage or a file SQLite made;
        // remove_all() does not mind if there is nothing.
        fs::remove_all(db);
        fs::rename(aside, db);
    });
}

const std::vector<Trouble> troubles{
    {"LockedPastTheWait", [](const fs::path& db) { return std::make_shared<test::HeldLock>(db); }},
    {"NotADatabase",
     [](const fs::path& db) {
         return replaced_by(db, [](const fs::path& path) {
             // The content does not begin with the header of an SQLite file, so SQLite refuses it
             // when it reads the file.
             test::write_file(path, std::string(8192, 'x') + "this is no database");
         });
     }},
    // What an operation meets when the file vanished: SQLite makes a new, empty one without tables.
    {"NoTables", [](const fs::path& db) { return replaced_by(db, [](const fs::path&) {}); }},
};

class StoreFailureTest : public ::testing::TestWithParam<Trouble> {
protected:
    void SetUp() override {
        clock_.set(local_time(2024, 5, 1, 8, 0, 0));
        // The file is new, so this utterance, the task and the action each get id 1, which the
        // operations use.
        db_.save_speech("waiting utterance");
        ASSERT_TRUE(db_.save_task(1, "task", ""));
        ASSERT_TRUE(db_.save_action(1, "action"));
        ASSERT_TRUE(db_.get_or_create_scheduled_run("2024-05-01 06:00:00"));
        // The completed 06:00 run gives the status check a "yes" to find, while the 09:00 run
        // stays open for the list of unprocessed ones.
        db_.mark_scheduled_run_completed("2024-05-01 06:00:00", 1);
        ASSERT_TRUE(db_.get_or_create_scheduled_run("2024-05-01 09:00:00"));
        clock_.set(local_time(2024, 5, 1, 10, 0, 0));
        // failed() stands first in the condition so that the void operations run too, although
        // their constant true is ignored. Their changes are what restore_state() undoes.
        for (const auto& operation : operations)
            ASSERT_FALSE(operation.failed(db_) && !is_void_operation(operation)) << operation.context;
        restore_state();
    }

    // These operations return nothing, so their entries answer true whatever happened.
    static bool is_void_operation(const Operation& operation) {
        const std::string context = operation.context;
        return context.starts_with("marking") || context.starts_with("updating");
    }

    // The healthy run above marked and completed; put those rows back so that a failed write shows.
    void restore_state() {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
        connection.exec("UPDATE speech_log SET ai_processed = 0, digest_attempts = 0, digest_error = NULL");
        connection.exec("UPDATE actions SET status = 'todo', completed = 0");
        connection.exec("UPDATE scheduled_ai_runs SET processed = 0, processed_at = NULL, logs_processed = 0 "
                        "WHERE scheduled_time = '2024-05-01 09:00:00'");
        connection.exec("DELETE FROM tasks WHERE id > 1");
        connection.exec("DELETE FROM actions WHERE id > 1");
        connection.exec("DELETE FROM scheduled_ai_runs WHERE scheduled_time = '2024-05-01 12:00:00'");
        state_before_ = state();
    }

    std::string state() const {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
        return connection
            .execAndGet("SELECT (SELECT group_concat(ai_processed || digest_attempts) FROM speech_log) || '|' || "
                        "(SELECT group_concat(id || title) FROM tasks) || '|' || "
                        "(SELECT group_concat(id || title || status || completed) FROM actions) || '|' || "
                        "(SELECT group_concat(scheduled_time || processed || logs_processed) FROM scheduled_ai_runs)")
            .getString();
    }

    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    test::SettableClock clock_{local_time(2024, 5, 1, 8, 0, 0)};
    Database db_{db_path_.string(), clock_};
    std::string state_before_;
};

TEST_P(StoreFailureTest, EveryOperationAnswersWithItsFailureValueAndLogsItsContext) {
    // Holds char and not bool, because vector<bool> packs its elements into shared bits and
    // threads writing neighbouring ones would race.
    std::vector<char> failed(operations.size(), 0);
    {
        // Declared before the threads, so it is destroyed after them: the callers are joined first
        // and the trouble lasts until the last one has finished.
        const std::shared_ptr<void> trouble = GetParam().begin(db_path_);
        // All at once, so that a lock costs one five-second wait rather than one per operation.
        std::vector<std::jthread> callers;
        // The index is captured by value because the loop changes it while earlier threads are
        // running.
        for (std::size_t i = 0; i < operations.size(); ++i)
            callers.emplace_back([&, i] { failed[i] = operations[i].failed(db_); });
    }

    const std::string log = test::read_file(log_path_);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        SCOPED_TRACE(operations[i].context);
        EXPECT_TRUE(failed[i]);
        EXPECT_THAT(log, HasSubstr(std::string("Exception in ") + operations[i].context + ":"));
    }
    // Read after the guard has put the file back; this is the check that counts for the operations
    // without a result.
    EXPECT_EQ(state(), state_before_);

    // Nothing sticks: once the file is well again, every operation works.
    for (const auto& operation : operations) {
        // The void operations are skipped because their entries would report failure even now.
        if (!is_void_operation(operation)) {
            EXPECT_FALSE(operation.failed(db_)) << operation.context;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Troubles, StoreFailureTest, ::testing::ValuesIn(troubles),
                         [](const auto& named) { return named.param.label; });

} // namespace
} // namespace ozmi
