/*
 * Runs the task and action side of Database against a real SQLite file and compares what it
 * returns, stores and logs. Most writes go through db_, whose clock the tests set by hand, so
 * creation times and sort order are known in advance. Separate raw connections plant rows or
 * triggers that Database itself would not write, and look at columns its readers would smooth
 * over. Parameterised suites repeat one body over several stored rows, or over both tables. The
 * last group checks that a processed group is stored whole or leaves no trace, and that an older
 * file is upgraded on opening.
 */
#include "store/database.h"

#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>

namespace ozmi {

// gtest calls this to print records when a comparison fails. It stays outside the unnamed
// namespace because argument-dependent lookup searches the record's own namespace and would not
// find it in there. PrintToString quotes the texts and copes with the optional field, which has no
// stream operator of its own.
std::ostream& operator<<(std::ostream& out, const TaskRecord& t) {
    return out << "{" << t.id << ", " << ::testing::PrintToString(t.speech_log_id) << ", "
               << ::testing::PrintToString(t.title) << ", " << ::testing::PrintToString(t.description) << ", "
               << t.priority << ", " << t.status << ", " << t.category << ", " << ::testing::PrintToString(t.due)
               << ", " << t.completed << ", " << t.created_at << "}";
}

std::ostream& operator<<(std::ostream& out, const ActionRecord& a) {
    return out << "{" << a.id << ", " << ::testing::PrintToString(a.speech_log_id) << ", "
               << ::testing::PrintToString(a.title) << ", " << a.status << ", " << ::testing::PrintToString(a.due)
               << ", " << a.completed << ", " << a.created_at << ", " << ::testing::PrintToString(a.task_id) << "}";
}

namespace {

namespace fs = std::filesystem;
using test::local_time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Members are built in the order declared, and that order matters: the folder comes first, logging
// is directed into it before the database opens, and db_ comes last. Destruction runs backwards,
// so the database is closed before its folder is removed.
class TasksActionsTest : public ::testing::Test {
protected:
    // Opens without OPEN_CREATE, so it relies on db_ having created the file already. The
    // connection closes on return and leaves no lock in the way of db_.
    void exec(const std::string& sql) {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
        connection.exec(sql);
    }

    // The table name is joined into the SQL because a bound parameter cannot stand for an
    // identifier; pass literals, not data.
    std::int64_t count(const char* table) {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
        return connection.execAndGet(std::string("SELECT COUNT(*) FROM ") + table).getInt64();
    }

    // Covers everything logged since the fixture was built, so a check that a text is absent
    // speaks for the whole test up to that point.
    std::string log_text() const { return test::read_file(log_path_); }

    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    // The time is 14:03:08.75, late enough in the second that rounding would show as 14:03:09.
    test::SettableClock clock_{local_time(2024, 5, 1, 14, 3, 8, 750000)};
    // Later calls to clock_.set change the times db_ writes, so clock_ has to outlive it and is
    // declared before it.
    Database db_{db_path_.string(), clock_};
};

// ---------------------------------------------------------------------------------------------------------------
// Saving

TEST_F(TasksActionsTest, SavedTaskReadsBackAsGiven) {
    // No utterance has been saved here, so 7 matches no row in speech_log; the save must succeed
    // all the same.
    const auto id = db_.save_task(7, "Quarterly report", "Send it to Dana", "high", "pending", "Email", "Friday");
    ASSERT_TRUE(id.has_value());

    // Whole seconds: the fraction of the clock is dropped, not rounded.
    EXPECT_THAT(db_.get_all_tasks(), ElementsAre(TaskRecord{*id, 7, "Quarterly report", "Send it to Dana", "high",
                                                            "pending", "Email", "Friday", false,
                                                            "2024-05-01 14:03:08"}));
}

TEST_F(TasksActionsTest, TaskDefaultsAndNoLinkToAnUtterance) {
    const auto id = db_.save_task(std::nullopt, "Call the bank", "");
    ASSERT_TRUE(id.has_value());

    // Reads the columns directly because get_all_tasks replaces NULL and empty words with the same
    // defaults, which would hide a column that was stored as NULL.
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
    SQLite::Statement row(connection, "SELECT speech_log_id IS NULL, priority, status, category, due_date IS NULL, "
                                      "completed FROM tasks WHERE id = ?");
    // Bound parameters count from 1, while the result columns below count from 0.
    row.bind(1, *id);
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(row.getColumn(0).getInt(), 1);
    EXPECT_EQ(row.getColumn(1).getString(), "medium");
    EXPECT_EQ(row.getColumn(2).getString(), "pending");
    EXPECT_EQ(row.getColumn(3).getString(), "Work");
    EXPECT_EQ(row.getColumn(4).getInt(), 1);
    EXPECT_EQ(row.getColumn(5).getInt(), 0);
}

TEST_F(TasksActionsTest, SavedActionReadsBackAsGiven) {
    const auto first = db_.save_action(3, "[Dana] Review the draft", "todo", "tomorrow");
    // One second later than the first action, so newest-first order is settled by the times and
    // the second action must lead the listing.
    clock_.set(local_time(2024, 5, 1, 14, 3, 9));
    const auto second = db_.save_action(std::nullopt, "Book the room");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);

    EXPECT_THAT(db_.get_actions_paginated().records,
                ElementsAre(ActionRecord{*second, std::nullopt, "Book the room", "todo", "", false,
                                         "2024-05-01 14:03:09", std::nullopt},
                            ActionRecord{*first, 3, "[Dana] Review the draft", "todo", "tomorrow", false,
                                         "2024-05-01 14:03:08", std::nullopt}));
}

TEST_F(TasksActionsTest, MissingTitleIsRefusedButAnEmptyOneIsStored) {
    // A missing title must come back as no id, leave no row behind and be logged, not thrown at
    // the caller.
    EXPECT_EQ(db_.save_task(1, std::nullopt, "no title"), std::nullopt);
    EXPECT_EQ(count("tasks"), 0);
    EXPECT_THAT(log_text(), HasSubstr("Exception in saving task:"));

    const auto id = db_.save_task(1, "", "empty title");
    ASSERT_TRUE(id.has_value());
    ASSERT_EQ(db_.get_all_tasks().size(), 1u);
    EXPECT_EQ(db_.get_all_tasks()[0].title, "");
    // Ids are counted per table: the task saved above does not use up number 1 of the actions.
    EXPECT_EQ(db_.save_action(1, ""), std::optional<std::int64_t>(1));
}

TEST_F(TasksActionsTest, TextsAreStoredVerbatim) {
    // Holds both kinds of quotes, a statement separator, a comment mark, a parameter mark and
    // non-ASCII letters, so text spliced into SQL instead of bound would break or change. Passing
    // it as priority, status and category also shows that those take any text, not a fixed set of
    // words.
    const std::string tricky = "it's \"quoted\"; DROP TABLE tasks; -- Grüße 東京 ?";
    ASSERT_TRUE(db_.save_task(1, tricky, tricky, tricky, tricky, tricky, tricky));
    ASSERT_TRUE(db_.save_action(1, tricky, tricky, tricky));

    const TaskRecord task = db_.get_all_tasks().at(0);
    EXPECT_EQ(task.title, tricky);
    EXPECT_EQ(task.description, tricky);
    EXPECT_EQ(task.priority, tricky);
    EXPECT_EQ(task.status, tricky);
    EXPECT_EQ(task.category, tricky);
    EXPECT_EQ(task.due, tricky);
    const ActionRecord action = db_.get_actions_paginated().records.at(0);
    EXPECT_EQ(action.title, tricky);
    EXPECT_EQ(action.status, tricky);
    EXPECT_EQ(action.due, tricky);
}

// ---------------------------------------------------------------------------------------------------------------
// Reading back rows another writer left incomplete

struct StoredTask {
    // Becomes part of the test name, so it must be unique and made of letters and digits.
    std::string label;
    // Pasted into the INSERT as SQL, which lets a case tell NULL from an empty text.
    std::string values; // priority, status, category, due_date, completed, description
    // This and the fields below are what the readers must return for those values.
    std::string priority;
    std::string status;
    std::string category;
    std::string due;
    bool completed;
    std::string description;
};

// Without this gtest would describe the parameter by its raw bytes.
std::ostream& operator<<(std::ostream& out, const StoredTask& c) { return out << c.label; }

// NULL and '' both turn into the default, but a single space is kept, so a reader must test for
// emptiness and not trim first. For completed, 0 and NULL read as false and any other number as
// true, shown here with 2.
const std::vector<StoredTask> stored_tasks{
    {"NullWords", "NULL, NULL, NULL, NULL, 0, NULL", "medium", "pending", "Work", "", false, ""},
    {"EmptyWords", "'', '', '', '', 0, ''", "medium", "pending", "Work", "", false, ""},
    {"BlankIsNotEmpty", "' ', ' ', ' ', ' ', 0, ' '", " ", " ", " ", " ", false, " "},
    {"StoredWordsKept", "'low', 'pending', 'General', '2024-06-01', 0, 'd'", "low", "pending", "General",
     "2024-06-01", false, "d"},
    {"AnyNonZeroIsCompleted", "'high', 'pending', 'Work', NULL, 2, NULL", "high", "pending", "Work", "", true, ""},
    {"NullCompletedIsNot", "'high', 'pending', 'Work', NULL, NULL, NULL", "high", "pending", "Work", "", false, ""},
};

class StoredTaskTest : public TasksActionsTest, public ::testing::WithParamInterface<StoredTask> {};

TEST_P(StoredTaskTest, ReadsBackWithTheDefaults) {
    const StoredTask& c = GetParam();
    // The order of the columns must match the order inside c.values. NullWords, for example, gives
    // VALUES (NULL, 't', NULL, NULL, NULL, NULL, 0, NULL, '2024-05-01 10:00:00').
    exec("INSERT INTO tasks (speech_log_id, title, priority, status, category, due_date, completed, description, "
         "created_at) VALUES (NULL, 't', " + c.values + ", '2024-05-01 10:00:00')");

    // The id is 1 because every case gets a new fixture with an empty database.
    const TaskRecord expected{1, std::nullopt, "t", c.description, c.priority, c.status, c.category, c.due,
                              c.completed, "2024-05-01 10:00:00"};
    EXPECT_THAT(db_.get_all_tasks(), ElementsAre(expected));
    // Both readers must fill in the same defaults, or a task would look different depending on the
    // listing.
    EXPECT_THAT(db_.get_tasks_paginated().records, ElementsAre(expected));
}

// Names each case by its label, so a failure shows NullWords and not an index.
INSTANTIATE_TEST_SUITE_P(Cases, StoredTaskTest, ::testing::ValuesIn(stored_tasks),
                         [](const auto& named) { return named.param.label; });

TEST_F(TasksActionsTest, StoredActionsReadBackWithTheDefaults) {
    // The rows get ids 1 to 4 in the order written, and their times fall from one to the next, so
    // the listing must return them in that same order. The last row has no time at all, which must
    // read back as an empty text.
    exec("INSERT INTO actions (title, status, due_date, completed, created_at) VALUES "
         "('null', NULL, NULL, 0, '2024-05-01 10:00:03'), ('empty', '', '', 0, '2024-05-01 10:00:02'), "
         "('done', 'done', 'Friday', 1, '2024-05-01 10:00:01'), ('no time', 'snoozed', NULL, NULL, NULL)");

    EXPECT_THAT(db_.get_actions_paginated().records,
                ElementsAre(ActionRecord{1, std::nullopt, "null", "todo", "", false, "2024-05-01 10:00:03", std::nullopt},
                            ActionRecord{2, std::nullopt, "empty", "todo", "", false, "2024-05-01 10:00:02", std::nullopt},
                            ActionRecord{3, std::nullopt, "done", "done", "Friday", true, "2024-05-01 10:00:01", std::nullopt},
                            // NULL sorts below every text, so it comes last, newest first.
                            ActionRecord{4, std::nullopt, "no time", "snoozed", "", false, "", std::nullopt}));
}

// ---------------------------------------------------------------------------------------------------------------
// Listings

TEST_F(TasksActionsTest, AllTasksComeNewestFirst) {
    // Saved as middle, newest, oldest, so neither the order of insertion nor its reverse gives the
    // expected list; sorting by creation time does.
    clock_.set(local_time(2024, 5, 2, 9, 0, 0));
    db_.save_task(1, "middle", "");
    clock_.set(local_time(2024, 5, 3, 9, 0, 0));
    db_.save_task(1, "newest", "");
    clock_.set(local_time(2024, 5, 1, 9, 0, 0));
    db_.save_task(1, "oldest", "");

    std::vector<std::string> titles;
    for (const auto& task : db_.get_all_tasks())
        titles.push_back(task.title);
    // The extra parentheses keep the preprocessor from splitting the braced list into macro
    // arguments at its commas.
    EXPECT_EQ(titles, (std::vector<std::string>{"newest", "middle", "oldest"}));
}

// The same paging checks for both tables.
struct Table {
    std::string label;
    // Hides the different parameters of save_task and save_action, so that the paging tests need
    // no branch per table.
    std::function<void(Database&, const std::string&)> save;
    // Takes page, page size and day filter, and returns the titles on that page with the total
    // over all pages.
    std::function<std::pair<std::vector<std::string>, std::int64_t>(const Database&, int, int,
                                                                    std::optional<std::string>)>
        page;
};

std::ostream& operator<<(std::ostream& out, const Table& t) { return out << t.label; }

// Reduces either kind of record to its titles, which makes results from both tables comparable
// with one type.
template <typename Records>
std::vector<std::string> titles_of(const Records& records) {
    std::vector<std::string> titles;
    for (const auto& record : records)
        titles.push_back(record.title);
    return titles;
}

// The functions take the database as an argument because this list is shared by all tests, while
// each test has a database of its own.
const std::vector<Table> tables{
    {"Tasks", [](Database& db, const std::string& title) { db.save_task(1, title, ""); },
     [](const Database& db, int page, int per_page, std::optional<std::string> filter) {
         const auto result = db.get_tasks_paginated(page, per_page, std::move(filter));
         return std::pair(titles_of(result.records), result.total);
     }},
    {"Actions", [](Database& db, const std::string& title) { db.save_action(1, title); },
     [](const Database& db, int page, int per_page, std::optional<std::string> filter) {
         const auto result = db.get_actions_paginated(page, per_page, std::move(filter));
         return std::pair(titles_of(result.records), result.total);
     }},
};

class TablePagingTest : public TasksActionsTest, public ::testing::WithParamInterface<Table> {
protected:
    // The clock must be set before saving, since the row takes its creation time from it.
    void save_at(std::chrono::system_clock::time_point when, const std::string& title) {
        clock_.set(when);
        GetParam().save(db_, title);
    }
    std::pair<std::vector<std::string>, std::int64_t> page(int page, int per_page = 10,
                                                           std::optional<std::string> filter = std::nullopt) {
        return GetParam().page(db_, page, per_page, std::move(filter));
    }
    using Titles = std::vector<std::string>;
};

TEST_P(TablePagingTest, EmptyTableHasNoPages) {
    // An empty table is a normal answer with total 0, with or without a day filter.
    EXPECT_EQ(page(1), std::pair(Titles{}, std::int64_t{0}));
    EXPECT_EQ(page(1, 10, "2024-05-01"), std::pair(Titles{}, std::int64_t{0}));
}

TEST_P(TablePagingTest, PagesNewestFirstWithTheFullTotal) {
    // Twelve items one minute apart, from 09:00 to 09:11, so "item 11" is the newest.
    for (int i = 0; i < 12; ++i)
        save_at(local_time(2024, 5, 1, 9, i, 0), "item " + std::to_string(i));

    EXPECT_EQ(page(1, 5), std::pair(Titles{"item 11", "item 10", "item 9", "item 8", "item 7"}, std::int64_t{12}));
    EXPECT_EQ(page(2, 5), std::pair(Titles{"item 6", "item 5", "item 4", "item 3", "item 2"}, std::int64_t{12}));
    // Pages count from 1: page 3 of size 5 skips (3 - 1) * 5 = 10 items and is left with the two
    // oldest.
    EXPECT_EQ(page(3, 5), std::pair(Titles{"item 1", "item 0"}, std::int64_t{12}));
    // A page past the end has no titles but still reports the full total of 12.
    EXPECT_EQ(page(4, 5), std::pair(Titles{}, std::int64_t{12}));
}

TEST_P(TablePagingTest, DayFilterUsesTheLocalDate) {
    // The rows lie close to both midnights around 1 May. A filter working on UTC dates would put
    // some of them on the wrong day wherever local time differs enough from UTC.
    save_at(local_time(2024, 4, 30, 23, 59, 59), "late on the 30th");
    save_at(local_time(2024, 5, 1, 0, 30, 0), "half past midnight");
    save_at(local_time(2024, 5, 1, 23, 59, 59), "last second");
    save_at(local_time(2024, 5, 2, 0, 0, 0), "midnight after");

    EXPECT_EQ(page(1, 10, "2024-05-01"), std::pair(Titles{"last second", "half past midnight"}, std::int64_t{2}));
    // With one title per page the total stays 2, so it counts the matches of the filter, not the
    // rows of the page.
    EXPECT_EQ(page(2, 1, "2024-05-01"), std::pair(Titles{"half past midnight"}, std::int64_t{2}));
    EXPECT_EQ(page(3, 1, "2024-05-01"), std::pair(Titles{}, std::int64_t{2}));
    EXPECT_EQ(page(1, 10, "2024-05-05"), std::pair(Titles{}, std::int64_t{0}));
    // A filter that is no date matches nothing, and the log check below shows that it is not
    // treated as an error.
    EXPECT_EQ(page(1, 10, "soon"), std::pair(Titles{}, std::int64_t{0}));
    // An empty filter means no filter, so all four rows count.
    EXPECT_EQ(page(1, 10, "").second, 4);
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

// Runs each paging test once per table, with the table's label in the test name.
INSTANTIATE_TEST_SUITE_P(Tables, TablePagingTest, ::testing::ValuesIn(tables),
                         [](const auto& named) { return named.param.label; });

// ---------------------------------------------------------------------------------------------------------------
// Status changes

TEST_F(TasksActionsTest, StatusChangesOfTheActionsTab) {
    struct Step {
        const char* user_step;
        const char* status;
        bool completed;
    };
    // The steps build on each other: "untick" starts from a completed action and has to clear the
    // flag, and "tick again" follows an action that was snoozed and woken.
    const std::vector<Step> steps{
        {"tick", "done", true},
        {"untick", "todo", false},
        {"snooze", "snoozed", false},
        {"unsnooze", "todo", false},
        {"tick again", "done", true},
    };
    const auto id = db_.save_action(1, "Book the room");
    // A second action that must stay as saved, to catch an update that reaches beyond its id.
    const auto other = db_.save_action(1, "Untouched");
    ASSERT_TRUE(id && other);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.user_step);
        db_.update_action_status(*id, step.status, step.completed);
        const auto records = db_.get_actions_paginated().records;
        // Stops here if a change added or lost a row, since the loop below would not notice a
        // missing one.
        ASSERT_EQ(records.size(), 2u);
        for (const auto& record : records) {
            if (record.id == *id) {
                EXPECT_EQ(record.status, step.status);
                EXPECT_EQ(record.completed, step.completed);
            } else {
                EXPECT_EQ(record.status, "todo");
                EXPECT_FALSE(record.completed);
            }
        }
    }
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
    // The reader hands out a bool, so the stored number is checked directly. Id 1 is the first
    // action saved above, and the last step left it completed.
    EXPECT_EQ(connection.execAndGet("SELECT completed FROM actions WHERE id = 1").getInt(), 1);
}

TEST_F(TasksActionsTest, StatusChangeOfAMissingActionChangesNothing) {
    ASSERT_TRUE(db_.save_action(1, "Book the room"));
    const auto before = db_.get_actions_paginated();

    // The only action has id 1, so 42 matches no row; the call must neither insert one nor log an
    // error.
    db_.update_action_status(42, "done", true);

    EXPECT_THAT(db_.get_actions_paginated().records, ::testing::ContainerEq(before.records));
    EXPECT_EQ(count("actions"), 1);
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

// ---------------------------------------------------------------------------------------------------------------
// A processed group, stored whole or not at all

class ProcessedGroupTest : public TasksActionsTest {
protected:
    // In a new database these two utterances get ids 1 and 2, the numbers save_group passes on.
    void SetUp() override {
        db_.save_speech("Send the sheet");
        db_.save_speech("Book the hotel");
    }

    // Stores two tasks with two actions and one action. The leading 1 is the utterance that the
    // actions link to, and {1, 2} are the utterances to mark as processed. The due dates cover a
    // word, a missing value and an empty text.
    std::optional<std::vector<SavedTask>> save_group() {
        return db_.save_processed_group(1,
                                        {TaskDraft{"Budget", "Q3", "high", "Excel", "Friday",
                                                   {ActionDraft{"Send the sheet", "Friday"},
                                                    ActionDraft{"[Sarah] Check totals", std::nullopt}}},
                                         TaskDraft{"Trip", "", "low", "Chrome", std::nullopt,
                                                   {ActionDraft{"Book hotel", ""}}}},
                                        {1, 2});
    }

    // Counts utterances not yet marked; it is 2 after SetUp and 0 once the group is stored.
    std::int64_t waiting() {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
        return connection.execAndGet("SELECT COUNT(*) FROM speech_log WHERE ai_processed = 0").getInt64();
    }
};

TEST_F(ProcessedGroupTest, StoresEveryActionUnderItsOwnTaskAndMarksTheGroup) {
    const auto saved = save_group();
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0].action_ids.size(), 2u);
    EXPECT_EQ((*saved)[1].action_ids.size(), 1u);

    // Maps each action to the task it was stored under. Comparing whole maps also catches an
    // extra, missing or swapped action, and a page of 10 has room for all three.
    std::map<std::int64_t, std::int64_t> task_of_action;
    for (const ActionRecord& action : db_.get_actions_paginated(1, 10).records) {
        EXPECT_EQ(action.speech_log_id, 1);
        ASSERT_TRUE(action.task_id.has_value());
        task_of_action[action.id] = *action.task_id;
    }
    EXPECT_EQ(task_of_action, (std::map<std::int64_t, std::int64_t>{{(*saved)[0].action_ids[0], (*saved)[0].id},
                                                                    {(*saved)[0].action_ids[1], (*saved)[0].id},
                                                                    {(*saved)[1].action_ids[0], (*saved)[1].id}}));
    EXPECT_EQ(db_.get_all_tasks().size(), 2u);
    EXPECT_EQ(waiting(), 0);
}

// Each way the transaction can fail leaves the store exactly as it was.
TEST_F(ProcessedGroupTest, AnyFailureStoresNothingAndMarksNothing) {
    // RAISE(ABORT) undoes just the statement that fired it and leaves the transaction open, so
    // rows written earlier disappear only if the code under test rolls back.
    const struct {
        const char* name;
        const char* fault;
    } faults[] = {
        {"action refused", "CREATE TRIGGER fault BEFORE INSERT ON actions BEGIN SELECT RAISE(ABORT, 'disk full'); END"},
        {"mark refused",
         "CREATE TRIGGER fault BEFORE UPDATE ON speech_log BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"},
        // Its notes were stored by another run: storing them again would show every task twice.
        {"utterance already processed", "UPDATE speech_log SET ai_processed = 1 WHERE id = 2"},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.name);
        exec(fault.fault);
        // Counted after the fault is in place because the last fault marks an utterance itself: 1
        // is waiting then, against 2 for the others.
        const std::int64_t waiting_before = waiting();

        EXPECT_FALSE(save_group().has_value());
        EXPECT_EQ(count("tasks"), 0);
        EXPECT_EQ(count("actions"), 0);
        EXPECT_EQ(waiting(), waiting_before);
        EXPECT_THAT(log_text(), HasSubstr("saving processed group"));

        // The trigger has to go before the next line, because the "mark refused" one would reject
        // that UPDATE too. IF EXISTS covers the last fault, which creates no trigger.
        exec("DROP TRIGGER IF EXISTS fault");
        exec("UPDATE speech_log SET ai_processed = 0");
    }
    // The same group goes through once the faults are gone, so the refusals came from the faults
    // and not from the data.
    EXPECT_TRUE(save_group().has_value());
}

TEST_F(ProcessedGroupTest, ALockHeldPastTheWaitFailsTheGroupWhole) {
    SQLite::Database holder(db_path_.string(), SQLite::OPEN_READWRITE);
    // The lock is held by this same thread and is released only after save_group has returned, so
    // waiting longer cannot help the save.
    holder.exec("BEGIN EXCLUSIVE");
    EXPECT_FALSE(save_group().has_value());
    // Must come before the counts below, whose connections would otherwise be shut out by the
    // lock.
    holder.exec("ROLLBACK");
    EXPECT_EQ(count("tasks"), 0);
    EXPECT_EQ(waiting(), 2);
}

TEST_F(TasksActionsTest, OlderFileGainsTheTaskLinkAndReadsItsActionsAsBefore) {
    const fs::path old_path = tmp_ / "old.db";
    {
        // This connection lives in a block of its own so that it is closed before Database opens
        // the file.
        SQLite::Database old(old_path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The actions table as it was without task_id. SQLite accepts the reference to speech_log
        // although that table does not exist in this file yet.
        old.exec("CREATE TABLE actions (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_log_id INTEGER, title TEXT NOT "
                 "NULL, status TEXT DEFAULT 'todo', due_date TEXT, completed INTEGER DEFAULT 0, created_at DATETIME "
                 "DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (speech_log_id) REFERENCES speech_log (id))");
        old.exec("INSERT INTO actions (speech_log_id, title, status, due_date, completed, created_at) VALUES "
                 "(4, 'Call Dana', 'done', 'Friday', 1, '2023-02-03 10:00:00')");
    }
    // Opening the file is all it takes to add the column; the row from 2023 must keep its values
    // and show no task.
    Database upgraded(old_path.string(), clock_);
    EXPECT_THAT(upgraded.get_actions_paginated().records,
                ElementsAre(ActionRecord{1, 4, "Call Dana", "done", "Friday", true, "2023-02-03 10:00:00",
                                         std::nullopt}));
    SQLite::Database connection(old_path.string(), SQLite::OPEN_READONLY);
    // Reads the column list as a table; a count of 1 shows that the column is really in the file
    // and not just made up by the reader.
    EXPECT_EQ(connection.execAndGet("SELECT COUNT(*) FROM pragma_table_info('actions') WHERE name = 'task_id'")
                  .getInt(),
              1);
}

} // namespace
} // namespace ozmi
