/*
 * Runs the Database class against real SQLite files in a temporary folder and checks what reaches
 * the disk, what comes back and what is logged. A test usually builds a Database with a settable
 * clock, calls its methods, then reads the file through a separate SQLite connection, so a result
 * does not rest on the object's own word. Errors inside save and config calls are expected to be
 * swallowed into the log and shown by a return value or fallback, while a constructor that cannot
 * use its path must throw. Tables of cases drive the parameterized suites. Checks on read-only
 * files run in a forked child that gives up root and reports through exit bits.
 */
#include "store/database.h"

#include "app/command_line.h"

#include "base/logger.h"
#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <grp.h>
#include <ostream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::HasSubstr;
using ::testing::Not;

using test::local_time;
using test::SettableClock;

// Keeps NULL apart from an empty text. getString() gives an empty string for a NULL column, so
// without the isNull() check a missing application name and a stored "" would compare equal.
std::optional<std::string> text_or_null(const SQLite::Column& column) {
    if (column.isNull())
        return std::nullopt;
    return column.getString();
}

// One row of speech_log in the column order that speech_rows() reads. The timestamp stays as text,
// because its exact spelling is part of what the tests check.
struct SpeechRow {
    std::string speech_text;
    std::optional<std::string> application_name;
    std::string timestamp;
    long long ai_processed = -1;

    bool operator==(const SpeechRow&) const = default;
};

// googletest calls this when a comparison of rows fails. PrintToString puts quotes round the texts
// and marks an empty optional, so stray blanks and NULL can be told apart in the message.
std::ostream& operator<<(std::ostream& out, const SpeechRow& row) {
    return out << "{" << ::testing::PrintToString(row.speech_text) << ", "
               << ::testing::PrintToString(row.application_name) << ", " << row.timestamp << ", " << row.ai_processed
               << "}";
}

// Opens a connection of its own for each call, so it sees what has been committed to the file and
// not some state held by the Database under test. {sql} must select text, application name,
// timestamp and ai_processed in that order, since the columns are read by position; only the name
// is checked for NULL.
std::vector<SpeechRow> speech_rows(const fs::path& db, const char* sql) {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(connection, sql);
    std::vector<SpeechRow> rows;
    while (select.executeStep()) {
        rows.push_back({select.getColumn(0).getString(), text_or_null(select.getColumn(1)),
                        select.getColumn(2).getString(), select.getColumn(3).getInt64()});
    }
    return rows;
}

// Ordering by id gives the order of insertion, because the AUTOINCREMENT key grows with each new
// row. Tests can therefore compare the whole vector and take back() as the latest save.
std::vector<SpeechRow> speech_rows(const fs::path& db) {
    return speech_rows(db, "SELECT speech_text, application_name, timestamp, ai_processed FROM speech_log ORDER BY id");
}

// The short form for tests that care only which utterances were stored, in the order they were
// inserted.
std::vector<std::string> speech_texts(const fs::path& db) {
    std::vector<std::string> texts;
    for (const auto& row : speech_rows(db))
        texts.push_back(row.speech_text);
    return texts;
}

// Sorted by name so that the result can be compared directly with all_tables. Indexes are in
// sqlite_master too, and the type filter keeps them out.
std::vector<std::string> table_names(const fs::path& db) {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(connection, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
    std::vector<std::string> names;
    while (select.executeStep())
        names.push_back(select.getColumn(0).getString());
    return names;
}

// Must stay in name order to match table_names(). SQLite makes sqlite_sequence by itself once a
// table uses AUTOINCREMENT. Comparing with the full list catches an extra table as well as a
// dropped one.
const std::vector<std::string> all_tables{"actions",    "kv_store",        "scheduled_ai_runs",
                                          "speech_log", "sqlite_sequence", "tasks"};

struct ConfigRow {
    std::string key;
    // Empty for SQL NULL, which differs from a setting stored as an empty text.
    std::optional<std::string> value;
    std::string updated_at;

    bool operator==(const ConfigRow&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ConfigRow& row) {
    return out << "{" << row.key << ", " << ::testing::PrintToString(row.value) << ", " << row.updated_at << "}";
}

// Sorted by key, so the result does not depend on the order in which settings were written or
// replaced.
std::vector<ConfigRow> config_rows(const fs::path& db) {
    SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement select(connection, "SELECT key, value, updated_at FROM kv_store ORDER BY key");
    std::vector<ConfigRow> rows;
    while (select.executeStep())
        rows.push_back({select.getColumn(0).getString(), text_or_null(select.getColumn(1)),
                        select.getColumn(2).getString()});
    return rows;
}

// Gives each test its own folder, log file and stopped clock. No database exists at db_path_ until
// a test makes one, which lets some tests put an old or broken file there first.
class DatabaseTest : public ::testing::Test {
protected:
    std::string log_text() const { return test::read_file(log_path_); }

    // Must be declared before the two paths: members are initialised in order of declaration, and
    // both paths are built from this folder.
    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    // Stands at 14:03:08.123456 on 1 May 2024 until a test calls set(), so a saved timestamp can
    // be compared as an exact text.
    SettableClock clock_{local_time(2024, 5, 1, 14, 3, 8, 123456)};
};

// Joins the fixture with a googletest parameter, so that parameterized suites get the same folder,
// log and clock as the plain tests.
template <typename Param>
class DatabaseParamTest : public DatabaseTest, public ::testing::WithParamInterface<Param> {};

// ---------------------------------------------------------------------------------------------------------------
// Schema

struct ColumnShape {
    std::string name;
    std::string type;
    bool not_null;
    // The default as SQL source text, the way SQLite reports it. A text default keeps its quotes,
    // as in "'medium'", while a number is plain "0"; empty means that no default is declared.
    std::optional<std::string> default_value;
    // The column's place within the primary key counted from 1, or 0 when it is not part of the
    // key.
    int primary_key;

    bool operator==(const ColumnShape&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ColumnShape& c) {
    return out << "{" << c.name << " " << c.type << (c.not_null ? " NOT NULL" : "")
               << " default=" << ::testing::PrintToString(c.default_value) << " pk=" << c.primary_key << "}";
}

// A declared link from column {from} to {table}({to}). It describes the schema alone;
// UtteranceLinksAreNotEnforced shows that such links are not checked on insert.
struct ForeignKeyShape {
    std::string from;
    std::string table;
    std::string to;

    bool operator==(const ForeignKeyShape&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ForeignKeyShape& k) {
    return out << "{" << k.from << " -> " << k.table << "(" << k.to << ")}";
}

// Describes an index without its name. An origin of "c" marks one made by CREATE INDEX. Renaming
// an index goes unnoticed unless it changes the sorted order in which the indexes are compared.
struct IndexShape {
    std::string origin; // "u" for UNIQUE, "pk" for a PRIMARY KEY that is not the rowid
    bool unique;
    // In key order. An indexed expression has no column name; SQLite reports NULL for it, which
    // getString() turns into "".
    std::vector<std::string> columns;

    bool operator==(const IndexShape&) const = default;
};

std::ostream& operator<<(std::ostream& out, const IndexShape& i) {
    return out << "{" << i.origin << (i.unique ? " unique " : " ") << ::testing::PrintToString(i.columns) << "}";
}

// What one table must look like, used as the parameter of DatabaseSchemaTest. The order of columns
// and of indexes counts, since the vectors are compared element by element.
struct TableShape {
    std::string name;
    std::vector<ColumnShape> columns;
    std::vector<ForeignKeyShape> foreign_keys;
    std::vector<IndexShape> indexes;
    // Empty for a table without AUTOINCREMENT.
    std::string insert_one;
    // Used together with insert_one; when that is empty, neither statement is run.
    std::string delete_all;
};

// A schema change must be repeated here. The id columns read as not NOT NULL because the
// declaration does not say it, and they have no index entry because an INTEGER PRIMARY KEY is the
// rowid itself. The text key of kv_store is not the rowid, so SQLite keeps an index for it with
// origin "pk".
const std::vector<TableShape> expected_tables{
    {"speech_log",
     {{"id", "INTEGER", false, std::nullopt, 1},
      {"speech_text", "TEXT", true, std::nullopt, 0},
      {"application_name", "TEXT", false, std::nullopt, 0},
      {"timestamp", "DATETIME", false, "CURRENT_TIMESTAMP", 0},
      {"ai_processed", "INTEGER", false, "0", 0},
      {"digest_attempts", "INTEGER", false, "0", 0},
      {"digest_error", "TEXT", false, std::nullopt, 0},
      {"digest_group", "INTEGER", false, std::nullopt, 0}},
     {},
     // Ordered by name: by day (an expression, which has no column name, then the time), by time, waiting.
     {{"c", false, {"", "timestamp"}}, {"c", false, {"timestamp"}}, {"c", false, {"timestamp"}}},
     "INSERT INTO speech_log (speech_text) VALUES ('x')",
     "DELETE FROM speech_log"},
    {"tasks",
     {{"id", "INTEGER", false, std::nullopt, 1},
      {"speech_log_id", "INTEGER", false, std::nullopt, 0},
      {"title", "TEXT", true, std::nullopt, 0},
      {"description", "TEXT", false, std::nullopt, 0},
      {"priority", "TEXT", false, "'medium'", 0},
      {"status", "TEXT", false, "'pending'", 0},
      {"category", "TEXT", false, "'Work'", 0},
      {"due_date", "TEXT", false, std::nullopt, 0},
      {"completed", "INTEGER", false, "0", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}},
     {{"speech_log_id", "speech_log", "id"}},
     {{"c", false, {"", "created_at"}}, {"c", false, {"created_at"}}},
     "INSERT INTO tasks (title) VALUES ('x')",
     "DELETE FROM tasks"},
    {"actions",
     {{"id", "INTEGER", false, std::nullopt, 1},
      {"speech_log_id", "INTEGER", false, std::nullopt, 0},
      {"title", "TEXT", true, std::nullopt, 0},
      {"status", "TEXT", false, "'todo'", 0},
      {"due_date", "TEXT", false, std::nullopt, 0},
      {"completed", "INTEGER", false, "0", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0},
      {"task_id", "INTEGER", false, std::nullopt, 0}},
     {{"speech_log_id", "speech_log", "id"}},
     {{"c", false, {"", "created_at"}}, {"c", false, {"created_at"}}},
     "INSERT INTO actions (title) VALUES ('x')",
     "DELETE FROM actions"},
    {"scheduled_ai_runs",
     {{"id", "INTEGER", false, std::nullopt, 1},
      {"scheduled_time", "DATETIME", true, std::nullopt, 0},
      {"processed", "INTEGER", false, "0", 0},
      {"processed_at", "DATETIME", false, std::nullopt, 0},
      {"logs_processed", "INTEGER", false, "0", 0},
      {"created_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}},
     {},
     {{"u", true, {"scheduled_time"}}},
     "INSERT INTO scheduled_ai_runs (scheduled_time) VALUES ('2024-05-01 09:00:00')",
     "DELETE FROM scheduled_ai_runs"},
    {"kv_store",
     {{"key", "TEXT", false, std::nullopt, 1},
      {"value", "TEXT", false, std::nullopt, 0},
      {"updated_at", "DATETIME", false, "CURRENT_TIMESTAMP", 0}},
     {},
     {{"pk", true, {"key"}}},
     "",
     ""},
};

using DatabaseSchemaTest = DatabaseParamTest<TableShape>;

TEST_P(DatabaseSchemaTest, FreshFileHasTheTableAsDeclared) {
    const TableShape& expected = GetParam();
    Database db(db_path_.string(), clock_);
    EXPECT_EQ(table_names(db_path_), all_tables);

    // Opened for writing because the AUTOINCREMENT check at the end inserts and deletes rows.
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);

    std::vector<ColumnShape> columns;
    SQLite::Statement table_info(connection,
                                 "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?) ORDER BY cid");
    table_info.bind(1, expected.name);
    while (table_info.executeStep()) {
        columns.push_back({table_info.getColumn(0).getString(), table_info.getColumn(1).getString(),
                           table_info.getColumn(2).getInt() != 0, text_or_null(table_info.getColumn(3)),
                           table_info.getColumn(4).getInt()});
    }
    EXPECT_EQ(columns, expected.columns);

    std::vector<ForeignKeyShape> foreign_keys;
    SQLite::Statement foreign_key_list(connection,
                                       "SELECT \"from\", \"table\", \"to\" FROM pragma_foreign_key_list(?) ORDER BY id");
    foreign_key_list.bind(1, expected.name);
    while (foreign_key_list.executeStep()) {
        foreign_keys.push_back({foreign_key_list.getColumn(0).getString(), foreign_key_list.getColumn(1).getString(),
                                foreign_key_list.getColumn(2).getString()});
    }
    EXPECT_EQ(foreign_keys, expected.foreign_keys);

    std::vector<IndexShape> indexes;
    // Sorting by name gives the indexes a fixed order to compare. The name itself is used just for
    // the lookup of the index's columns below.
    SQLite::Statement index_list(connection, "SELECT name, origin, \"unique\" FROM pragma_index_list(?) ORDER BY name");
    index_list.bind(1, expected.name);
    while (index_list.executeStep()) {
        IndexShape index{index_list.getColumn(1).getString(), index_list.getColumn(2).getInt() != 0, {}};
        // A nested query for each index; seqno is the position of a column within the index key,
        // so ("", "timestamp") and ("timestamp", "") would count as different.
        SQLite::Statement index_info(connection, "SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        index_info.bind(1, index_list.getColumn(0).getString());
        while (index_info.executeStep())
            index.columns.push_back(index_info.getColumn(0).getString());
        indexes.push_back(index);
    }
    EXPECT_EQ(indexes, expected.indexes);

    // AUTOINCREMENT shows only in behaviour: a deleted highest id is never handed out again.
    if (!expected.insert_one.empty()) {
        // The first insert takes id 1 and the delete empties the table. With AUTOINCREMENT the
        // second insert takes id 2, so seq reads 2. Without it SQLite would hand out id 1 again
        // and keep no row for this table in sqlite_sequence.
        connection.exec(expected.insert_one);
        connection.exec(expected.delete_all);
        connection.exec(expected.insert_one);
        SQLite::Statement sequence(connection, "SELECT seq FROM sqlite_sequence WHERE name = ?");
        sequence.bind(1, expected.name);
        // Stops the test here when there is no row, since reading a column without one would throw
        // instead of giving a clear failure.
        ASSERT_TRUE(sequence.executeStep());
        EXPECT_EQ(sequence.getColumn(0).getInt64(), 2);
    }
}

// The table name becomes the test's suffix. googletest accepts only letters, digits and
// underscores there, which the table names satisfy.
INSTANTIATE_TEST_SUITE_P(Tables, DatabaseSchemaTest, ::testing::ValuesIn(expected_tables),
                         [](const auto& table) { return table.param.name; });

// The state of a file at one moment. Equal bytes prove that nothing was rewritten; the schema and
// rows make it clear what changed when the bytes differ.
struct FileSnapshot {
    std::vector<std::string> schema;
    std::vector<SpeechRow> rows;
    std::string bytes;

    bool operator==(const FileSnapshot&) const = default;
};

FileSnapshot snapshot(const fs::path& db) {
    FileSnapshot result;
    {
        // The inner block closes this connection before the raw bytes of the file are read.
        SQLite::Database connection(db.string(), SQLite::OPEN_READONLY);
        // An index that SQLite makes for a UNIQUE or PRIMARY KEY has NULL as its sql. Joining NULL
        // to a text gives NULL, so without IFNULL the type and name of that index would be lost
        // too.
        SQLite::Statement select(connection, "SELECT type || ' ' || name || ': ' || IFNULL(sql, '') FROM sqlite_master "
                                             "ORDER BY type, name");
        while (select.executeStep())
            result.schema.push_back(select.getColumn(0).getString());
    }
    result.rows = speech_rows(db);
    result.bytes = test::read_file(db);
    return result;
}

// Starts from a file with two tables, one of them lacking ai_processed. The first construction
// must add the column and the absent tables; later ones must leave the file byte for byte as it
// is.
TEST_F(DatabaseTest, OlderFileGainsAiProcessedOnceAndKeepsItsRows) {
    {
        // The block ends this connection before Database opens the file, so the upgrade does not
        // compete with it.
        SQLite::Database old(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec("CREATE TABLE speech_log (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_text TEXT NOT NULL, "
                 "application_name TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP)");
        old.exec("INSERT INTO speech_log (speech_text, application_name, timestamp) VALUES "
                 "('first', 'code', '2023-01-02 03:04:05.000006'), "
                 "('second', NULL, '2023-01-02 03:04:06')");
        old.exec("CREATE TABLE kv_store (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT "
                 "CURRENT_TIMESTAMP)");
        old.exec("INSERT INTO kv_store (key, value, updated_at) VALUES ('theme', 'dark', '2023-01-02 03:04:07')");
    }
    const std::string log_before = log_text();

    // A temporary that is destroyed at once: the constructor alone has to do the upgrade. Rows
    // that were there before get 0 in the new column, and their timestamps stay as written,
    // fraction or not.
    ASSERT_NO_THROW(Database(db_path_.string(), clock_));
    const std::vector<SpeechRow> upgraded{{"first", "code", "2023-01-02 03:04:05.000006", 0},
                                          {"second", std::nullopt, "2023-01-02 03:04:06", 0}};
    EXPECT_EQ(speech_rows(db_path_), upgraded);
    EXPECT_EQ(table_names(db_path_), all_tables);

    Database db(db_path_.string(), clock_);
    EXPECT_EQ(db.get_config("theme"), "dark");

    // Taken after two constructions, so the file is already upgraded. The two further ones must
    // find nothing to do; a constructor that rewrote even the same content could change the bytes.
    const FileSnapshot before = snapshot(db_path_);
    ASSERT_NO_THROW(Database(db_path_.string(), clock_));
    ASSERT_NO_THROW(Database(db_path_.string(), clock_));
    EXPECT_EQ(snapshot(db_path_), before);
    EXPECT_EQ(log_text(), log_before);

    // A new row in an upgraded file must also start at 0, as it does in a file made from scratch.
    db.save_speech("third");
    EXPECT_EQ(speech_rows(db_path_).back().ai_processed, 0);
}

// ---------------------------------------------------------------------------------------------------------------
// Saving speech

struct StoredSpeech {
    // The expected text after trimming. The timestamp and ai_processed are the same for each case,
    // so the test fills them in.
    std::string speech_text;
    std::optional<std::string> application_name;
};

struct SaveCase {
    std::string label;
    // A callable and not plain arguments, because the cases use different forms of save_speech:
    // with a list of names, with a ready-made text of names, or with neither.
    std::function<void(Database&)> save;
    std::optional<StoredSpeech> stored; // nothing stored when empty
};

// Makes googletest show the label of a failing case instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const SaveCase& c) { return out << c.label; }

using namespace std::string_literals;
using Names = std::vector<std::string>;

// The rules these cases fix: ASCII blanks are trimmed from the ends of the utterance, and if
// nothing is left no row is written. Names in a list are joined with ", ", so {"", "code"} gives
// ", code". An empty list or no names gives NULL, but an empty names text is stored as "". The s
// suffix on "before\0after " keeps the bytes after the NUL, which a plain literal would lose on
// conversion to a string.
const std::vector<SaveCase> save_cases{
    {"TrimsOuterBlanks", [](Database& db) { db.save_speech(" \t hello world \r\n", Names{"code"}); },
     StoredSpeech{"hello world", "code"}},
    {"KeepsInnerBlanks", [](Database& db) { db.save_speech("  two  words\tand\na tab  "); },
     StoredSpeech{"two  words\tand\na tab", std::nullopt}},
    {"JoinsNamesInOrder", [](Database& db) { db.save_speech("x", Names{"code", "chrome", "slack"}); },
     StoredSpeech{"x", "code, chrome, slack"}},
    {"KeepsAnEmptyNameInTheJoin", [](Database& db) { db.save_speech("x", Names{"", "code"}); },
     StoredSpeech{"x", ", code"}},
    {"EmptyNameListIsNull", [](Database& db) { db.save_speech("x", Names{}); }, StoredSpeech{"x", std::nullopt}},
    {"NamesTextIsStoredUnchanged", [](Database& db) { db.save_speech("x", std::string_view("  code,chrome  ")); },
     StoredSpeech{"x", "  code,chrome  "}},
    {"EmptyNamesTextIsNotNull", [](Database& db) { db.save_speech("x", std::string_view("")); },
     StoredSpeech{"x", ""}},
    {"NoNamesIsNull", [](Database& db) { db.save_speech("x"); }, StoredSpeech{"x", std::nullopt}},
    {"QuotesAndStatementsInTextAndNames",
     [](Database& db) { db.save_speech("Robert'); DROP TABLE speech_log; --", Names{"it's", "\"quoted\"", "?"}); },
     StoredSpeech{"Robert'); DROP TABLE speech_log; --", "it's, \"quoted\", ?"}},
    {"StatementInNamesText",
     [](Database& db) { db.save_speech("x", std::string_view("'); DROP TABLE speech_log; --")); },
     StoredSpeech{"x", "'); DROP TABLE speech_log; --"}},
    {"NonAsciiBytesKept",
     [](Database& db) { db.save_speech("  Grüße aus Köln – 東京 🎙️\u00a0 ", Names{"Café", "テスト"}); },
     // Only ASCII blanks are trimmed: the no-break space stays.
     StoredSpeech{"Grüße aus Köln – 東京 🎙️\u00a0", "Café, テスト"}},
    {"InnerNulByteKept", [](Database& db) { db.save_speech(" before\0after "s); },
     StoredSpeech{"before\0after"s, std::nullopt}},
    {"EmptyText", [](Database& db) { db.save_speech("", Names{"code"}); }, std::nullopt},
    {"SpacesOnly", [](Database& db) { db.save_speech("   ", std::string_view("code")); }, std::nullopt},
    {"TabAndNewlineOnly", [](Database& db) { db.save_speech("\t\n"); }, std::nullopt},
    {"EveryAsciiBlank", [](Database& db) { db.save_speech(" \t\n\v\f\r", Names{}); }, std::nullopt},
};

using DatabaseSaveSpeechTest = DatabaseParamTest<SaveCase>;

// Runs one save on a new file and compares the whole table, so a second row or a changed column
// fails as well.
TEST_P(DatabaseSaveSpeechTest, StoresWhatWasSaid) {
    const SaveCase& c = GetParam();
    Database db(db_path_.string(), clock_);
    // Read after construction, so that whatever the constructor may log does not count against the
    // save.
    const std::string log_before = log_text();

    c.save(db);

    const std::vector<SpeechRow> rows = speech_rows(db_path_);
    if (c.stored) {
        const std::vector<SpeechRow> expected{
            {c.stored->speech_text, c.stored->application_name, "2024-05-01 14:03:08.123456", 0}};
        EXPECT_EQ(rows, expected);
    } else {
        // A blank utterance is dropped silently: there is no row, and the check of the log below
        // shows that it is not reported either.
        EXPECT_THAT(rows, ::testing::IsEmpty());
    }
    EXPECT_EQ(log_text(), log_before);
    // The cases with DROP TABLE in their text would show here if the text were ever run as part of
    // a statement.
    EXPECT_EQ(table_names(db_path_), all_tables);
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseSaveSpeechTest, ::testing::ValuesIn(save_cases),
                         [](const auto& named) { return named.param.label; });

// Timestamps are compared as text, so their spelling must sort like the times. A whole second has
// no fraction: "12:00:00" is a prefix of "12:00:00.000500" and sorts before it, and
// "12:00:00.999999" sorts before "12:00:01" at the last digit of the seconds.
TEST_F(DatabaseTest, SavesWithinOneSecondKeepTheirOrder) {
    Database db(db_path_.string(), clock_);
    const std::vector<std::pair<system_clock::time_point, std::string>> saves{
        {local_time(2024, 5, 1, 12, 0, 0), "2024-05-01 12:00:00"},
        {local_time(2024, 5, 1, 12, 0, 0, 500), "2024-05-01 12:00:00.000500"},
        {local_time(2024, 5, 1, 12, 0, 0, 250000), "2024-05-01 12:00:00.250000"},
        {local_time(2024, 5, 1, 12, 0, 0, 999999), "2024-05-01 12:00:00.999999"},
        {local_time(2024, 5, 1, 12, 0, 1), "2024-05-01 12:00:01"},
    };
    std::vector<SpeechRow> expected;
    for (std::size_t i = 0; i < saves.size(); ++i) {
        // Set before the save, which takes its timestamp from this clock.
        clock_.set(saves[i].first);
        db.save_speech("utterance " + std::to_string(i));
        expected.push_back({"utterance " + std::to_string(i), std::nullopt, saves[i].second, 0});
    }
    EXPECT_EQ(speech_rows(db_path_, "SELECT speech_text, application_name, timestamp, ai_processed FROM speech_log "
                                    "ORDER BY timestamp"),
              expected);
}

// Uses the default clock, because the times do not matter here. Six threads with 20 saves each
// must leave exactly 120 rows, while reads of a missing key run in between.
TEST_F(DatabaseTest, ThreadsSharingOneObjectLoseNothing) {
    Database db(db_path_.string());
    constexpr int threads = 6;
    constexpr int saves_per_thread = 20;
    {
        // The destructor of a jthread joins it, so the end of this block waits for all the savers.
        // Without the block the rows would be counted while saves were still running.
        std::vector<std::jthread> savers;
        for (int t = 0; t < threads; ++t) {
            // {t} is captured by value because the loop goes on changing it while the thread runs.
            savers.emplace_back([&db, t] {
                for (int i = 0; i < saves_per_thread; ++i) {
                    db.save_speech("thread " + std::to_string(t) + " utterance " + std::to_string(i));
                    db.get_config("k");
                }
            });
        }
    }
    EXPECT_EQ(speech_rows(db_path_).size(), std::size_t{threads * saves_per_thread});
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

// The default path is relative, and it is resolved again at each operation, not fixed at
// construction. The same object therefore writes into whichever folder is current when save_speech
// is called.
TEST_F(DatabaseTest, DefaultPathIsOpenedInTheWorkingDirectoryOfEachOperation) {
    const fs::path first = tmp_ / "first";
    const fs::path second = tmp_ / "second";
    fs::create_directory(first);
    fs::create_directory(second);
    const fs::path original = fs::current_path();
    // The working directory belongs to the whole process. The destructor puts it back even when an
    // ASSERT leaves the test early; otherwise later tests would run in the wrong folder.
    struct RestoreDirectory {
        fs::path path;
        ~RestoreDirectory() { fs::current_path(path); }
    } restore{original};

    fs::current_path(first);
    Database db(FilePlaces::database_path());
    EXPECT_EQ(db.db_path(), "ozmi.db");
    ASSERT_TRUE(fs::exists(first / "ozmi.db"));
    db.save_speech("in first");

    fs::current_path(second);
    // Creates the tables in the second folder and is destroyed at once. It is needed because
    // saving does not create tables, so {db} would otherwise fail there.
    Database{FilePlaces::database_path()};
    db.save_speech("in second");

    EXPECT_EQ(speech_texts(first / "ozmi.db"), std::vector<std::string>{"in first"});
    EXPECT_EQ(speech_texts(second / "ozmi.db"), std::vector<std::string>{"in second"});
}

// SQLite checks foreign keys only on a connection that turns them on, and this one does not. Rows
// that point to utterance 999, which does not exist, are accepted, and later saves still work.
TEST_F(DatabaseTest, UtteranceLinksAreNotEnforced) {
    Database db(db_path_.string(), clock_);
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
    EXPECT_NO_THROW(connection.exec("INSERT INTO tasks (speech_log_id, title) VALUES (999, 'orphan task')"));
    EXPECT_NO_THROW(connection.exec("INSERT INTO actions (speech_log_id, title) VALUES (999, 'orphan action')"));
    db.save_speech("still saves");
    EXPECT_EQ(speech_texts(db_path_), std::vector<std::string>{"still saves"});
}

// ---------------------------------------------------------------------------------------------------------------
// Time texts

TEST(DatabaseTimeText, FormatsLocalTime) {
    // The same instant in both spellings: {micro} carries six digits of fraction unless the
    // fraction is zero, and {seconds} drops it.
    struct Case {
        system_clock::time_point when;
        std::string micro;
        std::string seconds;
    };
    // The fraction is padded on the left: 60000 microseconds is ".060000" and 1 is ".000001". The
    // last moment of 2024 checks that dropping the fraction does not carry into the next second,
    // which here would change the year too.
    const std::vector<Case> cases{
        {local_time(2024, 5, 1, 14, 3, 8), "2024-05-01 14:03:08", "2024-05-01 14:03:08"},
        {local_time(2024, 5, 1, 14, 3, 8, 1), "2024-05-01 14:03:08.000001", "2024-05-01 14:03:08"},
        {local_time(2024, 5, 1, 14, 3, 8, 999999), "2024-05-01 14:03:08.999999", "2024-05-01 14:03:08"},
        {local_time(2024, 1, 2, 3, 4, 5, 60000), "2024-01-02 03:04:05.060000", "2024-01-02 03:04:05"},
        {local_time(2024, 12, 31, 23, 59, 59, 999999), "2024-12-31 23:59:59.999999", "2024-12-31 23:59:59"},
        // Before 1970 the count since the epoch is negative; the fraction must still count up from the second.
        {local_time(1969, 7, 20, 20, 17, 40, 250000), "1969-07-20 20:17:40.250000", "1969-07-20 20:17:40"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.micro);
        EXPECT_EQ(local_time_text_micro(c.when), c.micro);
        EXPECT_EQ(local_time_text_seconds(c.when), c.seconds);
    }
    // Finer than a microsecond is dropped, never rounded up into the next digit or second.
    EXPECT_EQ(local_time_text_micro(local_time(2024, 5, 1, 14, 3, 8, 999999) + std::chrono::nanoseconds(999)),
              "2024-05-01 14:03:08.999999");
}

// ---------------------------------------------------------------------------------------------------------------
// Configuration

TEST_F(DatabaseTest, SetConfigReplacesTheValueAndItsTime) {
    Database db(db_path_.string(), clock_);
    // The first time has a fraction and the second has none, so a leftover of the old timestamp
    // would show in the final row.
    clock_.set(local_time(2024, 5, 1, 9, 0, 0, 1));
    EXPECT_TRUE(db.set_config("theme", "light"));
    clock_.set(local_time(2024, 5, 2, 10, 30, 0));
    EXPECT_TRUE(db.set_config("theme", "dark"));

    // A single row with the new value and the new time: setting a key twice updates its row and
    // does not add another.
    EXPECT_EQ(config_rows(db_path_), (std::vector<ConfigRow>{{"theme", "dark", "2024-05-02 10:30:00"}}));
    EXPECT_EQ(db.get_config("theme", "fallback"), "dark");
}

// A missing key and a stored NULL both count as no value and give the fallback, or nullopt when
// none is passed. A stored empty text is a value and wins over the fallback.
TEST_F(DatabaseTest, GetConfigFallsBackOnlyWhenThereIsNoValue) {
    Database db(db_path_.string(), clock_);
    EXPECT_EQ(db.get_config("missing", "fallback"), "fallback");
    EXPECT_EQ(db.get_config("missing"), std::nullopt);

    ASSERT_TRUE(db.set_config("empty", ""));
    EXPECT_EQ(db.get_config("empty", "fallback"), "");

    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
    // Written directly, since the values that set_config receives in these tests are strings and
    // cannot express NULL.
    connection.exec("INSERT INTO kv_store (key, value) VALUES ('null value', NULL)");
    EXPECT_EQ(db.get_config("null value", "fallback"), "fallback");
    EXPECT_EQ(db.get_config("null value"), std::nullopt);

    // Having no value is an ordinary answer and not an error, so nothing may be logged for it.
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

TEST_F(DatabaseTest, ConfigKeysAndValuesAreStoredVerbatim) {
    Database db(db_path_.string(), clock_);
    // Each key must stay distinct from the others: "Theme" and "theme" differ by case, " padded "
    // keeps its blanks, and even the empty key is accepted. Unlike the text of an utterance,
    // neither keys nor values are trimmed.
    const std::vector<std::pair<std::string, std::string>> entries{
        {"it's", "'); DROP TABLE kv_store; --"},
        {"'); DROP TABLE kv_store; --", "it's"},
        {"", "empty key"},
        {"ключ", "значение 🎙"},
        {" padded ", "  kept  "},
        {"Theme", "upper"},
        {"theme", "lower"},
    };
    for (const auto& [key, value] : entries)
        EXPECT_TRUE(db.set_config(key, value)) << key;
    // Reads start after the last write, so a key that overwrote another one would be noticed here.
    for (const auto& [key, value] : entries)
        EXPECT_EQ(db.get_config(key), value) << key;
    // Looking up the key without its blanks must find nothing, which shows that the blanks were
    // kept and are compared.
    EXPECT_EQ(db.get_config("padded"), std::nullopt);
    EXPECT_EQ(config_rows(db_path_).size(), entries.size());
    EXPECT_EQ(table_names(db_path_), all_tables);
}

// ---------------------------------------------------------------------------------------------------------------
// Failures

using ExclusiveLock = test::HeldLock;

// When the lock outlasts the wait, the three operations give up without throwing: the save is
// dropped, set_config returns false and get_config returns its fallback. Each logs its own
// message, and the object stays usable afterwards.
TEST_F(DatabaseTest, LockHeldPastTheWaitFailsEachOperationThenTheNextOneWorks) {
    Database db(db_path_.string(), clock_);
    ASSERT_TRUE(db.set_config("k", "stored"));

    // Starts as the opposite of the expected result, and {get_result} starts empty, so the checks
    // cannot pass unless the threads really stored their answers.
    bool set_result = true;
    std::optional<std::string> get_result;
    {
        // Outlives the inner block, whose end joins the three threads. If the lock were released
        // before the join, the operations could succeed after all.
        ExclusiveLock lock(db_path_);
        {
            // One five-second wait for all three.
            std::jthread save([&] { db.save_speech("lost"); });
            std::jthread set([&] { set_result = db.set_config("k", "new"); });
            std::jthread get([&] { get_result = db.get_config("k", "fallback"); });
        }
    }
    EXPECT_FALSE(set_result);
    EXPECT_EQ(get_result, "fallback");
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Exception in saving speech to database:"));
    EXPECT_THAT(log, HasSubstr("Exception in setting config k:"));
    EXPECT_THAT(log, HasSubstr("Exception in getting config k:"));

    // The lock is gone by now. "lost" must not turn up later either: the final check finds just
    // "after", so a failed save is not kept for another try.
    db.save_speech("after");
    EXPECT_TRUE(db.set_config("k", "after"));
    EXPECT_EQ(db.get_config("k", "fallback"), "after");
    EXPECT_EQ(speech_texts(db_path_), std::vector<std::string>{"after"});
}

// Each operation meets a fresh lock that is given up after one second, well within the five-second
// wait. It must then succeed as if there had been no lock, and the wait leaves no trace in the
// log.
TEST_F(DatabaseTest, ShortLockIsWaitedOut) {
    Database db(db_path_.string(), clock_);
    ASSERT_TRUE(db.set_config("k", "stored"));
    const std::string log_before = log_text();

    {
        ExclusiveLock lock(db_path_, 1s);
        db.save_speech("waited");
    }
    {
        ExclusiveLock lock(db_path_, 1s);
        EXPECT_TRUE(db.set_config("k", "waited"));
    }
    {
        ExclusiveLock lock(db_path_, 1s);
        EXPECT_EQ(db.get_config("k", "fallback"), "waited");
    }
    EXPECT_EQ(speech_texts(db_path_), std::vector<std::string>{"waited"});
    EXPECT_EQ(log_text(), log_before);
}

// A way to spoil a database. {apply} is called after the real file has been removed, so it finds
// nothing at the path.
struct Damage {
    std::string label;
    std::function<void(const fs::path&)> apply;
};

std::ostream& operator<<(std::ostream& out, const Damage& d) { return out << d.label; }

// Repeats a phrase until there are at least 8192 bytes. The text does not begin with the header
// that SQLite looks for, so it cannot be taken for a database.
const std::string garbage = [] {
    std::string text;
    while (text.size() < 8192)
        text += "this is not a database, just some bytes \x01\x02\xff ";
    return text;
}();

const std::vector<Damage> damages{
    {"Garbage", [](const fs::path& db) { test::write_file(db, garbage); }},
    {"Folder", [](const fs::path& db) { fs::create_directory(db); }},
    // SQLite makes a new empty file, which has none of the tables.
    {"Missing", [](const fs::path&) {}},
};

using DatabaseDamagedFileTest = DatabaseParamTest<Damage>;

// The file is replaced while the Database object stays alive. Each operation has to fail softly on
// the damaged file and work again once the backup is back, without the object being made anew.
TEST_P(DatabaseDamagedFileTest, EachOperationFailsUntilTheFileIsRestored) {
    Database db(db_path_.string(), clock_);
    db.save_speech("before");
    ASSERT_TRUE(db.set_config("k", "stored"));
    const fs::path backup = tmp_ / "backup.db";
    fs::copy_file(db_path_, backup);
    fs::remove(db_path_);
    GetParam().apply(db_path_);
    const fs::path damaged = tmp_ / "damaged";
    // Keeps a copy just for the garbage case. A folder cannot be copied this way and a missing
    // file has nothing to copy, so for those two the comparison of bytes further down is skipped.
    if (fs::is_regular_file(db_path_))
        fs::copy_file(db_path_, damaged);

    db.save_speech("lost");
    EXPECT_FALSE(db.set_config("k", "new"));
    EXPECT_EQ(db.get_config("k", "fallback"), "fallback");
    EXPECT_EQ(db.get_config("k"), std::nullopt);

    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Exception in saving speech to database:"));
    EXPECT_THAT(log, HasSubstr("Exception in setting config k:"));
    EXPECT_THAT(log, HasSubstr("Exception in getting config k:"));
    // Failed operations must not have altered the garbage, for example by writing a new database
    // over it.
    if (fs::is_regular_file(damaged)) {
        EXPECT_EQ(test::read_file(db_path_), test::read_file(damaged));
    }

    // Has to come first, since copy_file refuses to overwrite an existing file. remove_all also
    // handles the case in which a folder stands at the path.
    fs::remove_all(db_path_);
    fs::copy_file(backup, db_path_);
    db.save_speech("after");
    EXPECT_TRUE(db.set_config("k", "new"));
    EXPECT_EQ(db.get_config("k", "fallback"), "new");
    // The save made while the file was damaged is gone for good; the rows from before and after it
    // are both there.
    EXPECT_EQ(speech_texts(db_path_), (std::vector<std::string>{"before", "after"}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, DatabaseDamagedFileTest, ::testing::ValuesIn(damages),
                         [](const auto& named) { return named.param.label; });

// Checks made in a child that runs without privileges, reported through its exit status as bits.
constexpr int child_cannot_drop_privileges = 100;
constexpr int child_can_still_write = 101;

// Runs {checks} in a child that cannot write {read_only_file}, as another user when the tests run as root. Its
// failure bits, or one of the two codes above.
int failures_in_unprivileged_child(const fs::path& read_only_file, const std::function<int()>& checks) {
    // The child is a copy of the test process, so {checks} can use what it captured. Privileges
    // are dropped in the child alone, because a process that has given up root cannot take it back
    // for the remaining tests.
    const pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (test::running_as_root()) {
            const gid_t id = test::unprivileged_uid();
            // The order matters: after setuid the process no longer has the right to change its
            // groups. The extra groups are cleared as well, since one of them could still grant
            // access.
            if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0)
                _exit(child_cannot_drop_privileges);
        }
        // Tests the permission itself after the switch of user. Where the file can still be
        // written, the checks would prove nothing, and the caller skips the test.
        if (access(read_only_file.c_str(), W_OK) == 0)
            _exit(child_can_still_write);
        // _exit ends the child without running destructors or exit handlers. A normal return would
        // carry on with the parent's tests in the child and clean up objects the parent still
        // uses. An exit status keeps eight bits, so the result of {checks} must fit in them.
        _exit(checks());
    }
    int status = 0;
    // A child that was killed by a signal has no exit status, so it is reported as -1, like a
    // failed fork.
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// Makes {db} read-only for everyone and lets an unprivileged child log into the test's log file.
void make_read_only_for_the_child(const fs::path& db, const fs::path& log_path) {
    const auto read_only = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    fs::permissions(db, read_only);
    fs::permissions(log_path.parent_path(), fs::perms::all);
    // Gives 0666: 0777 less the three execute bits. The child may be another user and still has to
    // write its messages here, because the parent looks for them in the log after the child has
    // ended.
    fs::permissions(log_path,
                    fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
}

// Skips the test when the child could not be made to see the file read-only, else expects none of the bits named.
#define OZMI_EXPECT_NO_FAILURES_IN_CHILD(code, failure_names)                                                          \
    do {                                                                                                               \
        ASSERT_GE(code, 0) << "the child did not finish";                                                              \
        if ((code) == child_cannot_drop_privileges)                                                                    \
            GTEST_SKIP() << "cannot run a child without privileges";                                                   \
        if ((code) == child_can_still_write)                                                                           \
            GTEST_SKIP() << "permissions do not hold for the child";                                                   \
        for (const auto& [bit, name] : failure_names)                                                                  \
            EXPECT_EQ((code)&bit, 0) << name;                                                                          \
    } while (false)

// One bit for each thing that can go wrong, so a single exit status can report several failures at
// once. For example, 2 | 8 = 10 means that set_config claimed success and a row was written.
enum ReadOnlyFailure {
    constructor_refused_read_only_file = 1 << 0,
    set_config_claimed_success = 1 << 1,
    get_config_lost_the_value = 1 << 2,
    save_speech_wrote_a_row = 1 << 3,
    constructor_accepted_read_only_folder = 1 << 4,
    file_made_in_read_only_folder = 1 << 5,
    unexpected_error = 1 << 6,
};

// Runs in the child, where a failed EXPECT would not reach the parent's results. Each broken
// expectation therefore sets a bit, and the parent turns the bits into messages.
int read_only_checks(const fs::path& db_path, const fs::path& read_only_folder, const Clock& clock) {
    int failures = 0;
    try {
        try {
            Database db(db_path.string(), clock);
            db.save_speech("refused");
            if (db.set_config("k", "new"))
                failures |= set_config_claimed_success;
            // An empty optional also differs from "stored", so a failed read sets the bit just as
            // a wrong value does.
            if (db.get_config("k") != "stored")
                failures |= get_config_lost_the_value;
        } catch (...) {
            failures |= constructor_refused_read_only_file;
        }
        // Outside the inner try, so the rows are checked even when the constructor threw. An
        // exception from this read goes to the outer handler as an unexpected error.
        if (speech_texts(db_path) != std::vector<std::string>{"before"})
            failures |= save_speech_wrote_a_row;
        try {
            Database db((read_only_folder / "ozmi.db").string(), clock);
            // Reached only if the constructor did not throw, which is the failure here; the
            // exception swallowed below is the expected outcome.
            failures |= constructor_accepted_read_only_folder;
        } catch (...) {
        }
        if (fs::exists(read_only_folder / "ozmi.db"))
            failures |= file_made_in_read_only_folder;
    } catch (...) {
        // Nothing may escape: an exception leaving the child's function would not arrive in the
        // parent as a readable bit.
        failures |= unexpected_error;
    }
    return failures;
}

// A file without write permission must still open and give back its settings, while saves and
// changes are refused and logged. In a folder without write permission no new database can be
// made, so there the constructor must throw.
TEST_F(DatabaseTest, ReadOnlyFileStillReadsButRefusesWrites) {
    {
        // The block writes the starting content while the file can still be changed; the
        // permissions are taken away after it.
        Database db(db_path_.string(), clock_);
        db.save_speech("before");
        ASSERT_TRUE(db.set_config("k", "stored"));
    }
    const fs::path read_only_folder = tmp_ / "read-only";
    fs::create_directory(read_only_folder);
    make_read_only_for_the_child(db_path_, log_path_);
    // Reading and entering the folder stay allowed, but creating a file in it does not. The
    // constructor thus fails for want of write permission and not because the path cannot be
    // reached.
    fs::permissions(read_only_folder, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read |
                                          fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec);

    const int code =
        failures_in_unprivileged_child(db_path_, [&] { return read_only_checks(db_path_, read_only_folder, clock_); });

    const std::vector<std::pair<int, const char*>> failure_names{
        {constructor_refused_read_only_file, "the constructor refused a read-only file"},
        {set_config_claimed_success, "set_config returned true"},
        {get_config_lost_the_value, "get_config did not read the stored value"},
        {save_speech_wrote_a_row, "save_speech changed the rows"},
        {constructor_accepted_read_only_folder, "the constructor accepted a read-only folder"},
        {file_made_in_read_only_folder, "a file appeared in the read-only folder"},
        {unexpected_error, "an unexpected error"},
    };
    OZMI_EXPECT_NO_FAILURES_IN_CHILD(code, failure_names);

    // Written by the child into the shared log file. The two refused writes must be there, but no
    // message about reading, since get_config is expected to work.
    const std::string log = log_text();
    EXPECT_THAT(log, HasSubstr("Exception in saving speech to database:"));
    EXPECT_THAT(log, HasSubstr("Exception in setting config k:"));
    EXPECT_THAT(log, Not(HasSubstr("Exception in getting config")));
}

// Bits as in ReadOnlyFailure, one for each kind of content that has to stay readable.
enum OldReadOnlyFailure {
    old_file_refused = 1 << 0,
    old_speech_unread = 1 << 1,
    old_tasks_unread = 1 << 2,
    old_actions_unread = 1 << 3,
    old_config_unread = 1 << 4,
    old_file_unexpected_error = 1 << 5,
};

// A file from a build that had no indexes yet, which this user may only read: the indexes cannot be added, and
// that must not keep its contents from being shown.
TEST_F(DatabaseTest, ReadOnlyFileFromBeforeTheIndexesOpensAndReads) {
    {
        // Besides the indexes, these tables lack columns that a new file has: digest_attempts,
        // digest_error and digest_group in speech_log, and task_id in actions. Reading must cope
        // without them, because they cannot be added to a read-only file.
        SQLite::Database old(db_path_.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        old.exec(
            "CREATE TABLE speech_log (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_text TEXT NOT NULL, "
            "application_name TEXT, timestamp DATETIME DEFAULT CURRENT_TIMESTAMP, ai_processed INTEGER DEFAULT 0)");
        old.exec(
            "CREATE TABLE tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_log_id INTEGER, title TEXT NOT NULL, "
            "description TEXT, priority TEXT DEFAULT 'medium', status TEXT DEFAULT 'pending', category TEXT "
            "DEFAULT 'Work', due_date TEXT, completed INTEGER DEFAULT 0, created_at DATETIME DEFAULT "
            "CURRENT_TIMESTAMP, FOREIGN KEY (speech_log_id) REFERENCES speech_log (id))");
        old.exec("CREATE TABLE actions (id INTEGER PRIMARY KEY AUTOINCREMENT, speech_log_id INTEGER, title TEXT NOT "
                 "NULL, status TEXT DEFAULT 'todo', due_date TEXT, completed INTEGER DEFAULT 0, created_at DATETIME "
                 "DEFAULT CURRENT_TIMESTAMP, FOREIGN KEY (speech_log_id) REFERENCES speech_log (id))");
        old.exec("CREATE TABLE scheduled_ai_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, scheduled_time DATETIME NOT "
                 "NULL UNIQUE, processed INTEGER DEFAULT 0, processed_at DATETIME, logs_processed INTEGER DEFAULT 0, "
                 "created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
        old.exec("CREATE TABLE kv_store (key TEXT PRIMARY KEY, value TEXT, updated_at DATETIME DEFAULT "
                 "CURRENT_TIMESTAMP)");
        old.exec("INSERT INTO speech_log (speech_text, application_name, timestamp, ai_processed) VALUES "
                 "('first', 'code', '2023-01-02 03:04:05', 1), ('second', NULL, '2023-01-02 03:04:06', 0)");
        old.exec("INSERT INTO tasks (speech_log_id, title, created_at) VALUES (1, 'write it', '2023-01-02 04:00:00')");
        old.exec("INSERT INTO actions (speech_log_id, title, created_at) VALUES (1, 'call', '2023-01-02 04:00:01')");
        old.exec("INSERT INTO kv_store (key, value, updated_at) VALUES ('theme', 'dark', '2023-01-02 03:04:07')");
    }
    // Must follow the block above, which still had to write the old tables and rows.
    make_read_only_for_the_child(db_path_, log_path_);

    const int code = failures_in_unprivileged_child(db_path_, [&] {
        int failures = 0;
        try {
            const Database db(db_path_.string(), clock_);
            const Page<SpeechRecord> speech = db.get_speech_paginated(1, 10);
            // The newest utterance comes first, so "second" with its later timestamp is at index
            // 0. The size is tested before the element is read, as || stops at the first true
            // part. Both rows fall on 2023-01-02, so asking for that day must also count 2.
            if (speech.total != 2 || speech.records.size() != 2 || speech.records[0].speech_text != "second" ||
                db.get_speech_paginated(1, 10, "2023-01-02").total != 2)
                failures |= old_speech_unread;
            const std::vector<TaskRecord> tasks = db.get_all_tasks();
            if (tasks.size() != 1 || tasks[0].title != "write it")
                failures |= old_tasks_unread;
            const Page<ActionRecord> actions = db.get_actions_paginated(1, 10);
            if (actions.total != 1 || actions.records.size() != 1 || actions.records[0].title != "call")
                failures |= old_actions_unread;
            if (db.get_config("theme") != "dark")
                failures |= old_config_unread;
        } catch (const SQLite::Exception&) {
            // An SQLite error from the constructor or from one of the reads ends the checks here;
            // other exceptions get a bit of their own below.
            failures |= old_file_refused;
        } catch (...) {
            failures |= old_file_unexpected_error;
        }
        return failures;
    });

    const std::vector<std::pair<int, const char*>> failure_names{
        {old_file_refused, "the constructor refused the file"}, {old_speech_unread, "the utterances did not read back"},
        {old_tasks_unread, "the tasks did not read back"},      {old_actions_unread, "the actions did not read back"},
        {old_config_unread, "the setting did not read back"},   {old_file_unexpected_error, "an unexpected error"},
    };
    OZMI_EXPECT_NO_FAILURES_IN_CHILD(code, failure_names);
    // The indexes that could not be added must not be logged as an error, since the user can still
    // read everything.
    EXPECT_THAT(log_text(), Not(HasSubstr(" - ERROR - "))) << "every read worked, so nothing failed";
}

// ---------------------------------------------------------------------------------------------------------------
// Who may read the file

// SQLite gives its journal the database file's own mode, so the journal is checked while a write is under way.
TEST_F(DatabaseTest, FileAndItsJournalAreTheOwnersAloneWhateverTheUmask) {
    // The cases vary the umask and whether a file with wider permissions is already there. In each
    // one the database must end up as 0600.
    for (const test::PrivacyCase& c : test::privacy_cases()) {
        SCOPED_TRACE(c.name);
        // Clears away the file of the previous case; on the first pass there is nothing to remove,
        // which fs::remove accepts.
        fs::remove(db_path_);
        if (c.left_by_an_older_build) { // mode 0644, with a row in it
            Database(db_path_.string(), clock_).save_speech("from before");
            // Widened by hand after the save, because the constructor makes the file private and
            // would not leave it at 0644.
            fs::permissions(db_path_, static_cast<fs::perms>(0644));
        }
        {
            // Holds for this block, in which the constructor creates the file or tightens the one
            // it finds.
            const test::ScopedUmask mask(c.umask);
            Database db(db_path_.string(), clock_);
            db.save_speech("private words");
        }
        EXPECT_EQ(test::file_mode(db_path_), 0600);

        SQLite::Database writer(db_path_.string(), SQLite::OPEN_READWRITE);
        // The journal exists while a change is pending, so its mode is read between the INSERT and
        // the ROLLBACK. The rollback also discards the row, leaving the file as it was for the
        // final check.
        writer.exec("BEGIN IMMEDIATE");
        writer.exec("INSERT INTO kv_store (key, value) VALUES ('k', 'v')");
        EXPECT_EQ(test::file_mode(db_path_.string() + "-journal"), 0600);
        writer.exec("ROLLBACK");

        // Tightening the mode of an older file must not cost its content, so its row is expected
        // ahead of the new one.
        const std::vector<std::string> expected = c.left_by_an_older_build
                                                      ? std::vector<std::string>{"from before", "private words"}
                                                      : std::vector<std::string>{"private words"};
        EXPECT_EQ(speech_texts(db_path_), expected);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Construction

struct Occupant {
    // Something that already stands where the database should go. {place} puts it there before the
    // constructor runs.
    std::string label;
    std::function<void(const fs::path&)> place;
};

std::ostream& operator<<(std::ostream& out, const Occupant& o) { return out << o.label; }

// Walks through subfolders too and gives paths relative to {folder}. The names are sorted because
// a directory iterator promises no order.
std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// None of these can be used as a database. The truncated header has the right first 16 bytes,
// "SQLite format 3" and a NUL, then two more: 18 bytes where SQLite's header takes 100. The s
// suffix is needed there so that the NUL in the last piece is kept.
const std::vector<Occupant> refused_occupants{
    {"PageOfGarbage", [](const fs::path& db) { test::write_file(db, garbage); }},
    {"ShortGarbage", [](const fs::path& db) { test::write_file(db, "not sqlite"); }},
    {"TruncatedHeader", [](const fs::path& db) { test::write_file(db, "SQLite format 3"s + '\0' + "\x10\x00"s); }},
    {"Folder", [](const fs::path& db) { fs::create_directory(db); }},
    {"FolderWithContent",
     [](const fs::path& db) {
         fs::create_directory(db);
         test::write_file(db / "keep.txt", "kept");
     }},
};

using DatabaseConstructorTest = DatabaseParamTest<Occupant>;

// The constructor must refuse by throwing, and must not delete, replace or add to what it finds.
// The listing covers the whole temporary folder, so a journal or other leftover file would be
// noticed too.
TEST_P(DatabaseConstructorTest, ThrowsAndLeavesWhatIsThere) {
    GetParam().place(db_path_);
    const std::vector<std::string> listing = folder_listing(tmp_.path());
    // A folder has no bytes to compare and gets an empty text; its content is covered by the
    // listing.
    const std::string bytes = fs::is_regular_file(db_path_) ? test::read_file(db_path_) : "";

    EXPECT_ANY_THROW(Database(db_path_.string(), clock_));

    EXPECT_EQ(folder_listing(tmp_.path()), listing);
    if (fs::is_regular_file(db_path_)) {
        EXPECT_EQ(test::read_file(db_path_), bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(Occupants, DatabaseConstructorTest, ::testing::ValuesIn(refused_occupants),
                         [](const auto& named) { return named.param.label; });

// SQLite treats a file of zero length as a new database, so unlike the garbage cases it is
// accepted and gets its tables.
TEST_F(DatabaseTest, EmptyFileIsAdoptedAsANewDatabase) {
    test::write_file(db_path_, "");
    ASSERT_NO_THROW(Database(db_path_.string(), clock_));
    EXPECT_EQ(table_names(db_path_), all_tables);
}

// SQLite can create a file but not the folder it should lie in. The constructor passes that
// failure on and must not make the folder itself.
TEST_F(DatabaseTest, MissingFolderIsNotCreated) {
    EXPECT_ANY_THROW(Database((tmp_ / "absent" / "ozmi.db").string(), clock_));
    EXPECT_FALSE(fs::exists(tmp_ / "absent"));
}

} // namespace
} // namespace ozmi
