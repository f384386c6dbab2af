/*
 * Checks how a store opened on a SQLite file from another schema version treats that file. Each
 * test first writes a file in a chosen layout with raw SQL, closes it, and only then constructs a
 * Database on its path. The results are read in two ways: through the Database's own calls, and
 * through separate read-only connections or the raw bytes, which show what reached the disk. Three
 * outcomes are covered: older files are upgraded with their rows intact, a newer file is read but
 * left unchanged, and a file whose upgrade fails stays usable at the version it reached.
 */
#include "store/database.h"

#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Raising this also means a new layout branch in build, a new row in old_files, and new numbers in
// the newer-file warning, whose expected text spells out 5 and 4.
constexpr int latest_version = 4;

// The layouts as the builds of each version wrote them, spelled out here rather than taken from the store, so that
// a change to an old step shows up as a file that no longer opens the same way.
const char* const tables_before_processing[] = {
    "CREATE TABLE speech_log (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_text TEXT NOT NULL, "
    "application_name TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE kv_store (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
};

// The base for every layout from 1 up; build applies the later statements on top of it instead of
// keeping a full copy per version.
const char* const version_1_tables[] = {
    "CREATE TABLE speech_log (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_text TEXT NOT NULL, "
    "application_name TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, ai_processed INTEGER DEFAULT 0)",
    "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_log_id INTEGER, title TEXT NOT NULL, "
    "description TEXT, priority TEXT DEFAULT 'medium', status TEXT DEFAULT 'pending', category TEXT DEFAULT 'Work', "
    "due_date TEXT, completed INTEGER DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, "
    "FOREIGN KEY (speech_log_id) REFERENCES speech_log (id))",
    "CREATE TABLE actions (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_log_id INTEGER, title TEXT NOT NULL, "
    "status TEXT DEFAULT 'todo', due_date TEXT, completed INTEGER DEFAULT 0, created_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP, FOREIGN KEY (speech_log_id) REFERENCES speech_log (id))",
    "CREATE TABLE scheduled_ai_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, scheduled_time DATETIME NOT NULL UNIQUE, "
    "processed INTEGER DEFAULT 0, processed_at DATETIME, logs_processed INTEGER DEFAULT 0, created_at DATETIME "
    "DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE kv_store (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
};

// Kept in alphabetical order, because index_names sorts by name and the vectors are compared
// element by element.
const std::vector<std::string> listing_indexes{"actions_by_day", "actions_by_time",    "speech_log_by_day",
                                               "speech_log_by_time", "speech_log_waiting", "tasks_by_day",
                                               "tasks_by_time"};

const char* const version_2_indexes[] = {
    "CREATE INDEX speech_log_by_time ON speech_log (timestamp)",
    "CREATE INDEX speech_log_by_day ON speech_log (DATE(timestamp), timestamp)",
    "CREATE INDEX speech_log_waiting ON speech_log (timestamp) WHERE ai_processed = 0",
    "CREATE INDEX tasks_by_time ON tasks (created_at)",
    "CREATE INDEX tasks_by_day ON tasks (DATE(created_at), created_at)",
    "CREATE INDEX actions_by_time ON actions (created_at)",
    "CREATE INDEX actions_by_day ON actions (DATE(created_at), created_at)",
};

// ADD COLUMN appends at the end of the table, so the order here is the order the column check on
// speech_log expects.
const char* const version_4_columns[] = {
    "ALTER TABLE speech_log ADD COLUMN digest_attempts INTEGER DEFAULT 0",
    "ALTER TABLE speech_log ADD COLUMN digest_error TEXT",
    "ALTER TABLE speech_log ADD COLUMN digest_group INTEGER",
};

// How far a file's layout had got, and which version, if any, it says it has.
struct OldFile {
    // Becomes the test's name suffix for rows of old_files, so there it must be unique and hold
    // only letters, digits or underscores.
    std::string name;
    int layout;                    // 0: before processing existed; otherwise the version whose layout it has
    std::optional<int> recorded;   // the file's user_version; nothing for a file written before versions existed
};

// GoogleTest prints a parameter through this operator; without it a failure would show the struct
// as raw bytes.
std::ostream& operator<<(std::ostream& out, const OldFile& file) { return out << file.name; }

// Layouts are cumulative: layout 3 runs the version 1 tables, then the indexes, then the task_id
// column, and stops before the digest columns. The connection closes on return, so the caller can
// open the finished file.
void build(const fs::path& db, const OldFile& file) {
    SQLite::Database old(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    if (file.layout == 0) {
        for (const char* sql : tables_before_processing)
            old.exec(sql);
        // No ai_processed here, as this layout lacks the column; the upgraded row must still come
        // out as waiting.
        old.exec("INSERT INTO speech_log (speech_text, application_name, timestamp) VALUES "
                 "('first', 'code', '2023-01-02 03:04:05.000006')");
    } else {
        for (const char* sql : version_1_tables)
            old.exec(sql);
        if (file.layout >= 2)
            for (const char* sql : version_2_indexes)
                old.exec(sql);
        if (file.layout >= 3)
            old.exec("ALTER TABLE actions ADD COLUMN task_id INTEGER");
        if (file.layout >= 4)
            for (const char* sql : version_4_columns)
                old.exec(sql);
        // The table is empty, so this row gets id 1, which the task and action below refer to and
        // the tests pass as the utterance id.
        old.exec("INSERT INTO speech_log (speech_text, application_name, timestamp, ai_processed) VALUES "
                 "('first', 'code', '2023-01-02 03:04:05.000006', 0)");
        old.exec("INSERT INTO tasks (speech_log_id, title, created_at) VALUES (1, 'write it', '2023-01-02 04:00:00')");
        old.exec("INSERT INTO actions (speech_log_id, title, created_at) VALUES (1, 'call', '2023-01-02 04:00:01')");
    }
    old.exec("INSERT INTO kv_store (key, value, updated_at) VALUES ('theme', 'dark', '2023-01-02 03:04:07')");
    // Tests for presence, not for a non-zero value. When it is skipped, the file keeps SQLite's
    // default user_version of 0.
    if (file.recorded)
        old.exec("PRAGMA user_version = " + std::to_string(*file.recorded));
}

// Opens its own connection, so it sees only what has been committed to the file, even while a
// Database still has it open.
int user_version(const fs::path& db) {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    return connection.execAndGet("PRAGMA user_version").getInt();
}

std::vector<std::string> names(const fs::path& db, const char* sql) {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(connection, sql);
    std::vector<std::string> found;
    while (select.executeStep())
        found.push_back(select.getColumn(0).getString());
    return found;
}

std::vector<std::string> index_names(const fs::path& db) {
    // SQLite makes indexes of its own for the UNIQUE and TEXT PRIMARY KEY columns; their sql is
    // NULL, so this condition leaves only those made by CREATE INDEX.
    return names(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
}

std::vector<std::string> action_columns(const fs::path& db) {
    return names(db, "SELECT name FROM pragma_table_info('actions') ORDER BY cid");
}

std::vector<std::string> speech_columns(const fs::path& db) {
    return names(db, "SELECT name FROM pragma_table_info('speech_log') ORDER BY cid");
}

// Serves both TEST_P and TEST_F; only the TEST_P body may call GetParam, since the plain tests
// have no parameter.
class SchemaVersionTest : public ::testing::TestWithParam<OldFile> {
protected:
    // Must stay first: members are initialised in declaration order, and both paths below are
    // built from it.
    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    test::SettableClock clock_{test::local_time(2024, 5, 1, 14, 3, 8)};
};

const OldFile old_files[] = {
    {"NoVersionBeforeProcessing", 0, std::nullopt},
    {"NoVersionFirstLayout", 1, std::nullopt},
    {"NoVersionBeforeTaskLinks", 2, std::nullopt},
    // Every file written before versions were recorded and after actions were linked to tasks.
    {"NoVersionLatestLayout", 3, std::nullopt},
    {"Version1", 1, 1},
    {"Version2", 2, 2},
    {"Version3", 3, 3},
    {"Version4", 4, 4},
};

TEST_P(SchemaVersionTest, OlderFileIsBroughtUpToDateAndKeepsItsRows) {
    const OldFile& file = GetParam();
    build(db_path_, file);

    Database db(db_path_.string(), clock_);
    // The Database is still open here, so the upgrade has to be committed by the time its
    // constructor returns.
    EXPECT_EQ(user_version(db_path_), latest_version);
    EXPECT_EQ(index_names(db_path_), listing_indexes);
    EXPECT_EQ(action_columns(db_path_), (std::vector<std::string>{"id", "speech_log_id", "title", "status",
                                                                   "due_date", "completed", "created_at", "task_id"}));

    EXPECT_EQ(speech_columns(db_path_),
              (std::vector<std::string>{"id", "speech_text", "application_name", "timestamp", "ai_processed",
                                        "digest_attempts", "digest_error", "digest_group"}));
    EXPECT_TRUE(db.get_set_aside_errors({1}).empty()) << "an older utterance has never been refused";

    const Page<SpeechRecord> speech = db.get_speech_paginated();
    ASSERT_EQ(speech.records.size(), 1u);
    EXPECT_EQ(speech.records[0].speech_text, "first");
    EXPECT_EQ(speech.records[0].timestamp, "2023-01-02 03:04:05.000006");
    EXPECT_EQ(db.get_unprocessed_logs().size(), 1u) << "an utterance from before processing counts as waiting";
    EXPECT_EQ(db.get_config("theme"), "dark");
    // Layout 0 had no tasks or actions tables, so build put no rows there to look for.
    if (file.layout > 0) {
        ASSERT_EQ(db.get_all_tasks().size(), 1u);
        const Page<ActionRecord> actions = db.get_actions_paginated();
        ASSERT_EQ(actions.records.size(), 1u);
        EXPECT_EQ(actions.records[0].title, "call");
        EXPECT_EQ(actions.records[0].task_id, std::nullopt) << "an action older than the link stays unlinked";
    }

    // Up to date now: opening it again leaves every byte as it was.
    const std::string bytes = test::read_file(db_path_);
    // The temporary is opened and destroyed within this statement, while db stays open. Repeating
    // any upgrade step that writes would show up in the byte comparison.
    ASSERT_NO_THROW(Database(db_path_.string(), clock_));
    EXPECT_EQ(test::read_file(db_path_), bytes);

    db.save_speech("second");
    EXPECT_EQ(db.get_speech_paginated().total, 2);
    EXPECT_THAT(test::read_file(log_path_), Not(HasSubstr("WARNING")));
}

INSTANTIATE_TEST_SUITE_P(Files, SchemaVersionTest, ::testing::ValuesIn(old_files),
                         [](const auto& row) { return row.param.name; });

// A newer build may have given the rows a meaning this one does not know: its file is read, never written.
TEST_F(SchemaVersionTest, NewerFileOpensReadOnlyWithAWarning) {
    // Layout 4 marked as version 5: the known tables are all readable, and only the recorded
    // number tells the file is newer.
    build(db_path_, {"newer", latest_version, latest_version + 1});
    {
        SQLite::Database newer(db_path_.string(), SQLite::OPEN_READWRITE);
        newer.exec("CREATE TABLE reminders (id INTEGER PRIMARY KEY, at TEXT)");
    }
    // Taken after the setup connection has closed, so any later difference comes from the
    // Database.
    const std::string bytes = test::read_file(db_path_);

    Database db(db_path_.string(), clock_);
    EXPECT_EQ(db.get_speech_paginated().total, 1);
    EXPECT_EQ(db.get_config("theme"), "dark");
    EXPECT_EQ(db.get_actions_paginated().total, 1);

    // The refusal must not escape as an exception. Neither this call nor mark_log_processed has a
    // result checked here; the unchanged bytes, and for this one the log line, show that nothing
    // was stored.
    db.save_speech("refused");
    EXPECT_FALSE(db.set_config("theme", "light"));
    db.mark_log_processed(1);
    EXPECT_EQ(db.save_task(1, "new", "d"), std::nullopt);

    EXPECT_EQ(test::read_file(db_path_), bytes);
    EXPECT_EQ(user_version(db_path_), latest_version + 1);
    const std::string log = test::read_file(log_path_);
    EXPECT_THAT(log, HasSubstr("WARNING - The database file " + db_path_.string() +
                               " was written by a newer version of Ozmi (schema 5; this version knows up to 4)"));
    EXPECT_THAT(log, HasSubstr("Exception in saving speech to database:"));
}

// A file that opened before versions were recorded opens still when its upgrade cannot be written: here a table
// of an older build's own holds a name the new index wants, as a full disk or a folder refusing the journal would
// stop any step.
TEST_F(SchemaVersionTest, AnOlderFileWhoseUpgradeFailsIsUsedAsItStands) {
    // With no recorded version the file starts at 0. The version 1 step has nothing to trip over,
    // while the version 2 step needs the index name taken below, so the file ends at 1.
    build(db_path_, {"blocked", 1, std::nullopt});
    {
        SQLite::Database old(db_path_.string(), SQLite::OPEN_READWRITE);
        // Tables and indexes share one namespace in SQLite, so CREATE INDEX speech_log_by_time
        // fails while this table exists.
        old.exec("CREATE TABLE speech_log_by_time (note TEXT)");
    }

    // The optional lets construction happen inside the no-throw assertion while the object
    // outlives that statement.
    std::optional<Database> db;
    ASSERT_NO_THROW(db.emplace(db_path_.string(), clock_));
    EXPECT_EQ(user_version(db_path_), 1) << "the steps that ran stay; the failed one is rolled back";
    EXPECT_EQ(db->get_speech_paginated().total, 1);
    EXPECT_EQ(db->get_config("theme"), "dark");
    // Without the counts nothing is ever set aside: the utterance goes on waiting, as that build left it.
    EXPECT_EQ(db->count_digest_refusal({1}, "refused", 1), std::nullopt);
    EXPECT_TRUE(db->get_set_aside_errors({1}).empty());
    EXPECT_EQ(db->get_unprocessed_logs().size(), 1u);
    // Unlike a newer file, one left at an older version still accepts writes.
    db->save_speech("second");
    EXPECT_EQ(db->get_speech_paginated().total, 2);
    // The expected text stops at the opening bracket, leaving the wording of the cause unchecked.
    EXPECT_THAT(test::read_file(log_path_),
                HasSubstr("WARNING - The database file " + db_path_.string() + " could not be brought up to date ("));
    // The refusal count above has to give up quietly when its columns are absent, without logging
    // a failure.
    EXPECT_THAT(test::read_file(log_path_), Not(HasSubstr("counting a refused group")));
}

} // namespace
} // namespace ozmi
