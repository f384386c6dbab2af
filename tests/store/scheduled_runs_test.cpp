/*
 * Tests how Database keeps its ledger of scheduled runs, the table scheduled_ai_runs, where the
 * text of the scheduled time identifies a run. Each test starts from a fresh file and a settable
 * clock standing at 10:30:00 on 2 May 2024. The tests create, complete and query runs through db_,
 * and most then read the table back through a connection of their own, so that a wrong row cannot
 * hide behind a plausible answer. The last two tests call db_ from several threads at once and
 * require one row per time.
 */
#include "store/database.h"

#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <thread>

namespace ozmi {

// Stands in ozmi rather than in the unnamed namespace because GoogleTest finds a printer through
// the namespace of the argument's type.
std::ostream& operator<<(std::ostream& out, const ScheduledRun& r) {
    return out << "{" << r.scheduled_time << ", " << r.id << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::local_time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;

// processed is an int, not a bool, since the column can hold values other than 0 and 1.
struct LedgerRow {
    std::string scheduled_time;
    int processed;
    std::optional<std::string> processed_at;
    std::int64_t logs_processed;
};

class ScheduledRunsTest : public ::testing::Test {
protected:
    // Rows come in id order, which is the order of creation, and the tests index them by it. The
    // separate connection sees what db_ has committed.
    std::vector<LedgerRow> ledger() const {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
        SQLite::Statement select(connection, "SELECT scheduled_time, processed, processed_at, logs_processed "
                                             "FROM scheduled_ai_runs ORDER BY id");
        std::vector<LedgerRow> rows;
        while (select.executeStep()) {
            // Checked for NULL before reading, as getString() would turn a missing completion time
            // into an empty text.
            const SQLite::Column at = select.getColumn(2);
            rows.push_back({select.getColumn(0).getString(), select.getColumn(1).getInt(),
                            at.isNull() ? std::nullopt : std::optional(at.getString()),
                            select.getColumn(3).getInt64()});
        }
        return rows;
    }

    std::string log_text() const { return test::read_file(log_path_); }

    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    // Declared before db_, which goes on reading it: a later clock_.set() changes which runs are
    // due, so the clock must outlive the database.
    test::SettableClock clock_{local_time(2024, 5, 2, 10, 30, 0)};
    Database db_{db_path_.string(), clock_};
};

TEST_F(ScheduledRunsTest, SameTimeGivesOneRowAndOneId) {
    const auto first = db_.get_or_create_scheduled_run("2024-05-02 09:00:00");
    const auto again = db_.get_or_create_scheduled_run("2024-05-02 09:00:00");
    const auto other = db_.get_or_create_scheduled_run("2024-05-02 12:00:00");

    ASSERT_TRUE(first && again && other);
    EXPECT_EQ(*first, *again);
    EXPECT_NE(*first, *other);
    const auto rows = ledger();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].scheduled_time, "2024-05-02 09:00:00");
    EXPECT_EQ(rows[0].processed, 0);
    EXPECT_EQ(rows[0].processed_at, std::nullopt);
    EXPECT_EQ(rows[0].logs_processed, 0);
}

TEST_F(ScheduledRunsTest, CompletingRecordsCountAndUtcTime) {
    db_.get_or_create_scheduled_run("2024-05-02 09:00:00");
    EXPECT_FALSE(db_.is_scheduled_run_processed("2024-05-02 09:00:00"));

    db_.mark_scheduled_run_completed("2024-05-02 09:00:00", 17);

    EXPECT_TRUE(db_.is_scheduled_run_processed("2024-05-02 09:00:00"));
    const auto rows = ledger();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].processed, 1);
    EXPECT_EQ(rows[0].logs_processed, 17);
    ASSERT_TRUE(rows[0].processed_at);
    EXPECT_THAT(*rows[0].processed_at, MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}"));
    // SQLite's own clock in UTC, not the program's settable local one.
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
    // The difference in days times 86400 gives seconds. Two minutes leave room for a slow run, yet
    // a local time one hour off UTC would be 3600 seconds out.
    EXPECT_LE(connection.execAndGet("SELECT abs(julianday('now') - julianday(processed_at)) * 86400 "
                                    "FROM scheduled_ai_runs").getDouble(),
              120.0);
}

TEST_F(ScheduledRunsTest, TimesNeverSeenAreNeitherProcessedNorCreated) {
    db_.mark_scheduled_run_completed("2024-05-02 06:00:00", 3);

    EXPECT_THAT(ledger(), IsEmpty());
    EXPECT_FALSE(db_.is_scheduled_run_processed("2024-05-02 06:00:00"));
    EXPECT_FALSE(db_.is_scheduled_run_processed("never seen"));
    EXPECT_THAT(db_.get_unprocessed_scheduled_runs(), IsEmpty());
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

TEST_F(ScheduledRunsTest, DueRunsComeOldestFirstAcrossDaysAndOnlyOnceThePastIsReached) {
    // Created out of order, so that id order is not time order.
    const auto later_today = db_.get_or_create_scheduled_run("2024-05-02 12:00:00");
    const auto this_morning = db_.get_or_create_scheduled_run("2024-05-02 03:00:00");
    const auto done = db_.get_or_create_scheduled_run("2024-05-02 06:00:00");
    const auto yesterday = db_.get_or_create_scheduled_run("2024-05-01 21:00:00");
    const auto catch_up = db_.get_or_create_scheduled_run("2024-05-02 10:29:59");
    const auto this_second = db_.get_or_create_scheduled_run("2024-05-02 10:30:00");
    ASSERT_TRUE(later_today && this_morning && done && yesterday && catch_up && this_second);
    db_.mark_scheduled_run_completed("2024-05-02 06:00:00", 0);

    // At 10:30:00 the run of 12:00:00 lies ahead, the one of 06:00:00 is completed and the one of
    // 10:30:00 is not yet past, because a run must be earlier than the current second.
    EXPECT_THAT(db_.get_unprocessed_scheduled_runs(),
                ElementsAre(ScheduledRun{"2024-05-01 21:00:00", *yesterday},
                            ScheduledRun{"2024-05-02 03:00:00", *this_morning},
                            ScheduledRun{"2024-05-02 10:29:59", *catch_up}));

    // The fraction of the clock does not count: the run of 10:30:00 is due from 10:30:01.
    clock_.set(local_time(2024, 5, 2, 10, 30, 0, 999999));
    EXPECT_EQ(db_.get_unprocessed_scheduled_runs().size(), 3u);
    clock_.set(local_time(2024, 5, 2, 12, 0, 1));
    EXPECT_THAT(db_.get_unprocessed_scheduled_runs(),
                ElementsAre(ScheduledRun{"2024-05-01 21:00:00", *yesterday},
                            ScheduledRun{"2024-05-02 03:00:00", *this_morning},
                            ScheduledRun{"2024-05-02 10:29:59", *catch_up},
                            ScheduledRun{"2024-05-02 10:30:00", *this_second},
                            ScheduledRun{"2024-05-02 12:00:00", *later_today}));

    // A run completed with nothing to do stays done.
    EXPECT_TRUE(db_.is_scheduled_run_processed("2024-05-02 06:00:00"));
    const auto rows = ledger();
    // Index 2 is the run of 06:00:00, the third one created, although it is neither the third in
    // time nor among the due runs.
    EXPECT_EQ(rows[2].processed, 1);
    EXPECT_EQ(rows[2].logs_processed, 0);
}

TEST_F(ScheduledRunsTest, OnlyProcessedOneCountsAsDone) {
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
    // Inserted directly to get values that the calls in these tests do not write: 2 and NULL must
    // both count as not done.
    connection.exec("INSERT INTO scheduled_ai_runs (scheduled_time, processed) VALUES "
                    "('2024-05-01 00:00:00', 1), ('2024-05-01 03:00:00', 0), ('2024-05-01 06:00:00', 2), "
                    "('2024-05-01 09:00:00', NULL)");

    EXPECT_TRUE(db_.is_scheduled_run_processed("2024-05-01 00:00:00"));
    EXPECT_FALSE(db_.is_scheduled_run_processed("2024-05-01 03:00:00"));
    EXPECT_FALSE(db_.is_scheduled_run_processed("2024-05-01 06:00:00"));
    EXPECT_FALSE(db_.is_scheduled_run_processed("2024-05-01 09:00:00"));
}

TEST_F(ScheduledRunsTest, TwoThreadsCreatingTheSameTimeLeaveOneRow) {
    std::optional<std::int64_t> results[2];
    {
        // A writer holding the file lets both look the time up and find nothing, then makes both inserts wait
        // for it; released, they run one after the other and the second meets the first's row.
        test::HeldLock writer(db_path_, 60s, "BEGIN IMMEDIATE");
        std::jthread first([&] { results[0] = db_.get_or_create_scheduled_run("2024-05-02 09:00:00"); });
        std::jthread second([&] { results[1] = db_.get_or_create_scheduled_run("2024-05-02 09:00:00"); });
        // Long enough for both lookups, well inside the five-second wait of the inserts.
        std::this_thread::sleep_for(1s);
        // Has to come before the block ends: the threads are declared after the lock, so they are
        // joined first and would otherwise wait on a lock still held.
        writer.release();
    }

    EXPECT_EQ(ledger().size(), 1u);
    // Exactly one call gets an id. The other's insert fails on the existing row, which shows as no
    // value and a log entry.
    EXPECT_NE(results[0].has_value(), results[1].has_value());
    EXPECT_THAT(log_text(), HasSubstr("Exception in getting/creating scheduled run:"));
    const auto id = db_.get_or_create_scheduled_run("2024-05-02 09:00:00");
    EXPECT_EQ(id, results[0] ? results[0] : results[1]);
}

TEST_F(ScheduledRunsTest, ManyThreadsCreatingTheSameTimesLeaveOneRowEach) {
    const std::vector<std::string> times{"2024-05-02 00:00:00", "2024-05-02 03:00:00", "2024-05-02 06:00:00"};
    {
        // Leaving the block destroys the vector and joins all six threads, so the ledger is read
        // after the last insert.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 6; ++t) {
            threads.emplace_back([&] {
                for (const auto& time : times)
                    db_.get_or_create_scheduled_run(time);
            });
        }
    }
    std::vector<std::string> stored;
    for (const auto& row : ledger())
        stored.push_back(row.scheduled_time);
    // Which thread wins each time decides the id order, so the rows are sorted first. Equality
    // with times, itself sorted, then rules out both duplicates and gaps.
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, times);
}

} // namespace
} // namespace ozmi
