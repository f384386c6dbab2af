// The listings read a page in the older half from the oldest end and name a tie order. These tests hold them to
// the plain statements, which step over the whole OFFSET newest first, on a file full of the awkward cases: exact
// seconds next to fractions, equal times, a missing time and filters that are no dates.

#include "store/database.h"

#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <ostream>
#include <random>

namespace ozmi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Describes one listing to the tests. The two names are pasted into the SQL of plain_page(), while
// page wraps the Database call so that three record types come back in one comparable shape: the
// ids in page order and the total.
struct Listing {
    std::string table;
    std::string time_column;
    std::function<std::pair<std::vector<std::int64_t>, std::int64_t>(const Database&, int, int,
                                                                     const std::optional<std::string>&)>
        page;
};

std::ostream& operator<<(std::ostream& out, const Listing& l) { return out << l.table; }

// Keeps the order of the records, so comparing two results also compares how ties were broken.
// Fields other than the id are dropped and stay unchecked here.
template <typename Record>
std::pair<std::vector<std::int64_t>, std::int64_t> ids_and_total(const Page<Record>& page) {
    std::vector<std::int64_t> ids;
    for (const auto& record : page.records)
        ids.push_back(record.id);
    return {ids, page.total};
}

const std::vector<Listing> listings{
    {"speech_log", "timestamp",
     [](const Database& db, int page, int per_page, const std::optional<std::string>& filter) {
         return ids_and_total(db.get_speech_paginated(page, per_page, filter));
     }},
    {"tasks", "created_at",
     [](const Database& db, int page, int per_page, const std::optional<std::string>& filter) {
         return ids_and_total(db.get_tasks_paginated(page, per_page, filter));
     }},
    {"actions", "created_at",
     [](const Database& db, int page, int per_page, const std::optional<std::string>& filter) {
         return ids_and_total(db.get_actions_paginated(page, per_page, filter));
     }},
};

// Texts that DATE() cannot read, such as "2024-13-01" or "2024-5-2", become NULL. A comparison
// with NULL is not true, so these filters must give no rows and a total of 0 rather than the
// unfiltered list.
const std::vector<std::optional<std::string>> filters{
    std::nullopt,
    "",
    "2024-05-01",
    "2024-05-02",
    "2024-05-03",
    "2024-05-04", // no rows
    "garbage",
    "2024-13-01",
    "2024-5-2",
    "2024-05-02 23:59:59.999", // DATE() of a time text is its day
    "2460433.5",               // a Julian day number, which DATE() reads as 2024-05-02
    "now",
};

std::string describe(const std::optional<std::string>& filter) {
    return filter ? "\"" + *filter + "\"" : std::string("no filter");
}

std::vector<std::int64_t> ids_from(SQLite::Statement& select) {
    std::vector<std::int64_t> ids;
    while (select.executeStep())
        ids.push_back(select.getColumn(0).getInt64());
    return ids;
}

// Times over three days; many fall on the same exact second, some carry a fraction, a few are missing or are
// not time texts at all.
std::optional<std::string> random_time(std::mt19937& random, int percent_with_fraction) {
    static const int hours[] = {0, 3, 7, 14, 23};
    // ".4" and ".400000" name the same instant but are different texts, and the shorter one sorts
    // first. The columns are ordered as text, so the two are not a tie.
    static const char* fractions[] = {".000001", ".400000", ".4", ".999999"};
    const int kind = std::uniform_int_distribution<int>(0, 99)(random);
    if (kind < 3)
        return std::nullopt;
    if (kind < 5)
        return "not a time";
    char text[64];
    // Three days, five hours and four seconds allow just 60 whole-second times. With 130 rows in a
    // table, ties are plentiful.
    std::snprintf(text, sizeof text, "2024-05-%02d %02d:00:%02d", std::uniform_int_distribution<int>(1, 3)(random),
                  hours[std::uniform_int_distribution<int>(0, 4)(random)],
                  std::uniform_int_distribution<int>(0, 3)(random));
    std::string time = text;
    if (std::uniform_int_distribution<int>(0, 99)(random) < percent_with_fraction)
        time += fractions[std::uniform_int_distribution<int>(0, 3)(random)];
    return time;
}

// Fills a file with generated rows through a connection of its own. SetUp() creates no tables: it
// relies on db_, a member and so constructed before it runs, having set up the schema.
class GeneratedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 random(20240501);
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
        SQLite::Transaction transaction(connection);
        SQLite::Statement speech(connection, "INSERT INTO speech_log (speech_text, timestamp, ai_processed) "
                                             "VALUES (?, ?, ?)");
        SQLite::Statement task(connection, "INSERT INTO tasks (title, created_at) VALUES ('t', ?)");
        SQLite::Statement action(connection, "INSERT INTO actions (title, created_at) VALUES ('a', ?)");
        // A missing time has to be bound as NULL explicitly: reset() keeps the old bindings, so
        // skipping the call would repeat the time of the previous row.
        auto bind_time = [](SQLite::Statement& insert, int index, const std::optional<std::string>& time) {
            if (time)
                insert.bind(index, *time);
            else
                insert.bind(index);
        };
        for (int i = 0; i < 130; ++i) {
            // Every eleventh text is empty and every third row is already processed, which gives
            // the processing queries rows to leave out: 78 of the 130 remain for the unprocessed
            // queue.
            speech.bind(1, i % 11 == 0 ? std::string() : "utterance " + std::to_string(i));
            bind_time(speech, 2, random_time(random, 60));
            speech.bind(3, i % 3 == 0 ? 1 : 0);
            speech.exec();
            speech.reset();
            bind_time(task, 1, random_time(random, 10));
            task.exec();
            task.reset();
            bind_time(action, 1, random_time(random, 10));
            action.exec();
            action.reset();
        }
        // Without the commit, the destructor of the transaction would roll all the rows back.
        transaction.commit();
    }

    // The listing as its operation's description words it.
    std::pair<std::vector<std::int64_t>, std::int64_t> plain_page(const Listing& listing, int page, int per_page,
                                                                  const std::optional<std::string>& filter) const {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
        const bool filtered = filter && !filter->empty();
        const std::string where = filtered ? " WHERE DATE(" + listing.time_column + ") = DATE(?)" : "";
        SQLite::Statement count(connection, "SELECT COUNT(*) FROM " + listing.table + where);
        // No tie order is named here, so rows with equal times come as SQLite happens to deliver
        // them. That is the order the listings' own tie rule has to reproduce.
        SQLite::Statement select(connection, "SELECT id FROM " + listing.table + where + " ORDER BY " +
                                                 listing.time_column + " DESC LIMIT ? OFFSET ?");
        // The positions shift with the filter: with one, the filter is 1, the limit 2 and the
        // offset 3; without one, the limit is 1 and the offset 2.
        int parameter = 1;
        if (filtered) {
            count.bind(1, *filter);
            select.bind(parameter++, *filter);
        }
        count.executeStep();
        select.bind(parameter++, per_page);
        // Widened before multiplying: page 100000 of 100000 gives the offset 9999900000, which
        // does not fit in an int of 32 bits.
        select.bind(parameter, (static_cast<std::int64_t>(page) - 1) * per_page);
        return {ids_from(select), count.getColumn(0).getInt64()};
    }

    // Members are built from top to bottom, so log_into() has run before db_ opens, and db_ is
    // destroyed before the directory that holds its file.
    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    Database db_{db_path_.string()};
};

class PagingDifferentialTest : public GeneratedFileTest, public ::testing::WithParamInterface<Listing> {};

TEST_P(PagingDifferentialTest, EveryPageMatchesThePlainStatement) {
    const Listing& listing = GetParam();
    for (const auto& filter : filters) {
        for (const int per_page : {1, 3, 7, 10, 130, 200}) {
            const std::int64_t total = plain_page(listing, 1, 1, filter).second;
            // Goes past the end on purpose: 130 rows at 7 a page fill 19 pages and last is 130 / 7
            // + 2 = 20, an empty page. With no rows at all, pages 1 and 2 are still asked for.
            const int last = static_cast<int>(total / per_page) + 2;
            for (int page = 1; page <= last; ++page) {
                SCOPED_TRACE(describe(filter) + ", page " + std::to_string(page) + " of " + std::to_string(per_page));
                ASSERT_EQ(listing.page(db_, page, per_page, filter), plain_page(listing, page, per_page, filter));
            }
        }
    }
    // An error that is logged and turned into an empty result could match an empty page, so the
    // log is checked as well.
    EXPECT_THAT(test::read_file(log_path_), Not(HasSubstr("Exception in")));
}

// Values no window passes; they must still mean what SQLite makes of LIMIT and OFFSET.
TEST_P(PagingDifferentialTest, OddPageArgumentsMatchThePlainStatement) {
    const Listing& listing = GetParam();
    // SQLite takes a negative offset as 0 and a negative limit as no limit. So page 0 of 10 has
    // offset -10 and equals page 1, while page -2 of -5 has offset -3 * -5 = 15 and returns
    // everything after the first 15 rows.
    const std::vector<std::pair<int, int>> arguments{{0, 10}, {-1, 10}, {1, 0}, {2, 0}, {1, -1}, {3, -1},
                                                     {-2, -5}, {100000, 100000}};
    for (const auto& filter : {std::optional<std::string>(), std::optional<std::string>("2024-05-02")}) {
        for (const auto& [page, per_page] : arguments) {
            SCOPED_TRACE(describe(filter) + ", page " + std::to_string(page) + " of " + std::to_string(per_page));
            EXPECT_EQ(listing.page(db_, page, per_page, filter), plain_page(listing, page, per_page, filter));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Listings, PagingDifferentialTest, ::testing::ValuesIn(listings),
                         [](const auto& named) { return named.param.table; });

// The queues of the processing read oldest first with a named tie order as well.
TEST_F(GeneratedFileTest, ProcessingQueriesMatchThePlainStatements) {
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
    auto plain = [&](const std::string& sql, const std::vector<std::string>& texts) {
        SQLite::Statement select(connection, sql);
        for (std::size_t i = 0; i < texts.size(); ++i)
            select.bind(static_cast<int>(i) + 1, texts[i]);
        return ids_from(select);
    };
    auto ids = [](const std::vector<SpeechRecord>& records) {
        std::vector<std::int64_t> result;
        for (const auto& record : records)
            result.push_back(record.id);
        return result;
    };

    // With 78 rows waiting, 50 still cuts the queue and 1000 returns all of it. Rows without a
    // time come first, as SQLite sorts NULL lowest.
    for (const int limit : {1, 5, 50, 1000}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        EXPECT_EQ(ids(db_.get_unprocessed_logs(limit)),
                  plain("SELECT id FROM speech_log WHERE ai_processed = 0 AND speech_text IS NOT NULL AND "
                        "speech_text != '' ORDER BY timestamp ASC LIMIT " + std::to_string(limit),
                        {}));
    }
    // The end is exclusive and compared as text: 14:00:00.999999 lies before 14:00:01, whereas
    // 03:00:00.4 lies after 03:00:00 and is left out. No generated time has the hour 9, so the
    // last interval must be empty.
    const std::vector<std::pair<std::string, std::string>> intervals{
        {"2024-05-01 00:00:00", "2024-05-01 03:00:00"}, {"2024-05-01 07:00:00", "2024-05-01 14:00:01"},
        {"2024-05-02 00:00:00", "2024-05-03 00:00:00"}, {"2024-05-01 00:00:00", "2024-05-04 00:00:00"},
        {"2024-05-03 09:00:00", "2024-05-03 09:00:03"},
    };
    for (const auto& [start, end] : intervals) {
        SCOPED_TRACE(start + " to " + end);
        const std::string plain_sql = "SELECT id FROM speech_log WHERE timestamp >= ? AND timestamp < ? AND "
                                      "speech_text IS NOT NULL AND speech_text != ''";
        EXPECT_EQ(ids(db_.get_logs_from_time_range(start, end, false)),
                  plain(plain_sql + " ORDER BY timestamp ASC", {start, end}));
        EXPECT_EQ(ids(db_.get_logs_from_time_range(start, end, true)),
                  plain(plain_sql + " AND ai_processed = 0 ORDER BY timestamp ASC", {start, end}));
    }

    std::vector<std::int64_t> all_tasks;
    for (const auto& task : db_.get_all_tasks())
        all_tasks.push_back(task.id);
    EXPECT_EQ(all_tasks, plain("SELECT id FROM tasks ORDER BY created_at DESC", {}));
}

} // namespace
} // namespace ozmi
