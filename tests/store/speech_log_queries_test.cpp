/*
 * Checks the speech_log queries of Database against a real SQLite file. Utterances are stored
 * through save_speech under a clock the test sets, so the test chooses each timestamp, and the
 * results are compared by id or by text, order included. The four groups of tests cover paging,
 * the one-day filter, half-open intervals, and the queue of waiting utterances with its marking
 * and setting aside. Expected ids count up from 1 in storing order, which relies on each test
 * having a new database. Where a query can't show an effect, a second SQLite connection looks at
 * the table, or the log is searched for exceptions that Database caught.
 */
#include "store/database.h"

#include "store_fixtures.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <ostream>

namespace ozmi {

// Stays in ozmi, outside the unnamed namespace, because gtest finds it by argument-dependent
// lookup in the namespace of SpeechRecord. PrintToString puts the texts in quotes, so stray spaces
// and empty text show in a failure message.
std::ostream& operator<<(std::ostream& out, const SpeechRecord& r) {
    return out << "{" << r.id << ", " << ::testing::PrintToString(r.speech_text) << ", "
               << ::testing::PrintToString(r.application_name) << ", " << r.timestamp << "}";
}

namespace {

namespace fs = std::filesystem;
using test::local_time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Keeps the order of the records, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::int64_t> ids_of(const std::vector<SpeechRecord>& records) {
    std::vector<std::int64_t> ids;
    for (const auto& record : records)
        ids.push_back(record.id);
    return ids;
}

// {from} down to {to}, both included.
std::vector<std::int64_t> descending(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> ids;
    // Gives an empty list when from is below to.
    for (std::int64_t id = from; id >= to; --id)
        ids.push_back(id);
    return ids;
}

// gtest builds a new fixture object for each test, so no rows, ids or log lines carry over from
// one test to the next.
class SpeechLogTest : public ::testing::Test {
protected:
    // Stores one utterance as the dictation pipeline does, at the given local time; returns its id.
    std::int64_t say_at(std::chrono::system_clock::time_point when, const std::string& text = "utterance") {
        // The clock must be set before the save, because the stored timestamp comes from it.
        clock_.set(when);
        db_.save_speech(text);
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
        // The highest id belongs to the row just stored, even when a test stores utterances out of
        // time order. Picking the row with the latest timestamp would be wrong there.
        return connection.execAndGet("SELECT MAX(id) FROM speech_log").getInt64();
    }

    // Goes around Database to store rows that its own methods would not write. A failing statement
    // throws and so fails the test.
    void exec(const std::string& sql) {
        SQLite::Database connection(db_path_.string(), SQLite::OPEN_READWRITE);
        connection.exec(sql);
    }

    std::string log_text() const { return test::read_file(log_path_); }

    // Members are built in this order and destroyed in reverse. The folder must exist before the
    // log and database paths are made from it, and db_ comes last because its constructor takes
    // the path and clock_.
    test::TempDir tmp_;
    fs::path log_path_ = test::log_into(tmp_ / "logs");
    fs::path db_path_ = tmp_ / "ozmi.db";
    test::SettableClock clock_{local_time(2024, 5, 1, 12, 0, 0)};
    Database db_{db_path_.string(), clock_};
};

// ---------------------------------------------------------------------------------------------------------------
// Paging

struct PageCase {
    std::string label;
    // Counted from 1.
    int page;
    int per_page;
    std::vector<std::int64_t> ids;
};

// Lets gtest show a failing case by its label instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const PageCase& c) { return out << c.label; }

// 25 utterances, one a minute, so id order is time order.
const std::vector<PageCase> page_cases{
    {"FirstPage", 1, 10, descending(25, 16)},
    {"SecondPage", 2, 10, descending(15, 6)},
    {"ShortLastPage", 3, 10, descending(5, 1)},
    {"PastTheEnd", 4, 10, {}},
    {"FarPastTheEnd", 1000, 10, {}},
    {"OnePageHoldsAll", 1, 25, descending(25, 1)},
    {"PageLargerThanAll", 1, 100, descending(25, 1)},
    {"OddSizeInTheOlderHalf", 3, 7, descending(11, 5)},
    {"OddSizeLastPage", 4, 7, descending(4, 1)},
    {"SingleOldest", 25, 1, {1}},
    {"SingleJustPastTheMiddle", 14, 1, {12}},
};

class SpeechPagingTest : public SpeechLogTest, public ::testing::WithParamInterface<PageCase> {};

TEST_P(SpeechPagingTest, PagesNewestFirstAndCountsAll) {
    // Odd minutes carry a fraction of 500 microseconds, so timestamps with and without a fraction
    // have to sort correctly among each other.
    for (int minute = 0; minute < 25; ++minute)
        say_at(local_time(2024, 5, 1, 9, minute, 0, minute % 2 ? 500 : 0));
    // Processed utterances are listed like any other.
    db_.mark_log_processed(3);
    const PageCase& c = GetParam();

    // The expected ids follow from skipping (page - 1) * per_page rows from the newest. Page 3 of
    // 7 skips 14, so it starts at 25 - 14 = 11 and ends at 5; page 14 of 1 skips 13 and holds just
    // 12.
    const Page<SpeechRecord> page = db_.get_speech_paginated(c.page, c.per_page);

    EXPECT_EQ(ids_of(page.records), c.ids);
    // The total is that of the whole log, also on a page past the end that has no records.
    EXPECT_EQ(page.total, 25);
}

// The labels become part of the test names, so within a suite they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SpeechPagingTest, ::testing::ValuesIn(page_cases),
                         [](const auto& named) { return named.param.label; });

TEST_F(SpeechLogTest, RecordCarriesTheStoredFields) {
    clock_.set(local_time(2024, 5, 1, 14, 3, 7, 123456));
    db_.save_speech("  with names ", std::vector<std::string>{"code", "chrome"});
    clock_.set(local_time(2024, 5, 1, 14, 3, 8));
    db_.save_speech("without names");

    // Shows the stored form of each field: outer spaces of the text are trimmed, names are joined
    // with a comma and a space, missing names read as empty text, and the fraction is left out
    // when it is zero.
    EXPECT_THAT(db_.get_speech_paginated().records,
                ElementsAre(SpeechRecord{2, "without names", "", "2024-05-01 14:03:08"},
                            SpeechRecord{1, "with names", "code, chrome", "2024-05-01 14:03:07.123456"}));
    EXPECT_EQ(db_.get_speech_paginated().total, 2);
}

TEST_F(SpeechLogTest, EmptyLogHasNoPages) {
    for (const std::optional<std::string>& filter : {std::optional<std::string>(), std::optional<std::string>("2024-05-01")}) {
        const Page<SpeechRecord> page = db_.get_speech_paginated(1, 10, filter);
        EXPECT_THAT(page.records, IsEmpty());
        EXPECT_EQ(page.total, 0);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// The one-day filter

struct DayCase {
    std::string label;
    // No value and empty text both mean no filter, while text that is not a date matches nothing.
    std::optional<std::string> filter;
    std::vector<std::string> texts; // newest first
};

std::ostream& operator<<(std::ostream& out, const DayCase& c) { return out << c.label; }

// SQLite's DATE() gives NULL for text it can't read as a date, and a comparison with NULL is not
// true. That is why the malformed filters select no rows instead of failing.
const std::vector<DayCase> day_cases{
    {"DayRunsFromMidnightToTheLastFraction", "2024-05-01", {"last moment", "midday", "first moment"}},
    {"DayWithNothing", "2024-05-03", {}},
    {"Absent", std::nullopt, {"next day", "last moment", "midday", "first moment", "day before"}},
    {"EmptyTextIsNoFilter", "", {"next day", "last moment", "midday", "first moment", "day before"}},
    {"NotADate", "yesterday", {}},
    {"NoSuchMonth", "2024-13-01", {}},
    {"WrongDigitCount", "2024-5-1", {}},
    // DATE() of the filter is compared, so a full time text selects its day.
    {"TimeTextSelectsItsDay", "2024-05-02 08:00:00", {"next day"}},
};

class SpeechDayFilterTest : public SpeechLogTest, public ::testing::WithParamInterface<DayCase> {};

TEST_P(SpeechDayFilterTest, KeepsTheUtterancesOfThatDay) {
    // The utterances sit close to both midnights. A filter that rounded fractions up would move
    // this one into 1 May.
    say_at(local_time(2024, 4, 30, 23, 59, 59, 999999), "day before");
    say_at(local_time(2024, 5, 1, 0, 0, 0), "first moment");
    say_at(local_time(2024, 5, 1, 12, 0, 0, 1), "midday");
    say_at(local_time(2024, 5, 1, 23, 59, 59, 900000), "last moment");
    say_at(local_time(2024, 5, 2, 8, 0, 0), "next day");
    const DayCase& c = GetParam();

    const Page<SpeechRecord> page = db_.get_speech_paginated(1, 10, c.filter);

    std::vector<std::string> texts;
    for (const auto& record : page.records)
        texts.push_back(record.speech_text);
    EXPECT_EQ(texts, c.texts);
    // At most five rows match and a page holds ten, so the total must equal the number of texts.
    EXPECT_EQ(page.total, static_cast<std::int64_t>(c.texts.size()));
    // A failed query also answers with an empty page and a total of 0, so for the cases that
    // expect nothing only the log tells a real answer from a caught exception.
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeechDayFilterTest, ::testing::ValuesIn(day_cases),
                         [](const auto& named) { return named.param.label; });

TEST_F(SpeechLogTest, FilteredPagesCountOnlyTheDay) {
    for (int i = 0; i < 12; ++i)
        say_at(local_time(2024, 5, 1, 8, i, 0), "first of May " + std::to_string(i));
    for (int i = 0; i < 5; ++i)
        say_at(local_time(2024, 5, 2, 8, i, 0), "second of May " + std::to_string(i));

    // The filter must apply before the paging: the day has ids 1 to 12, so its second page of ten
    // holds 2 and 1. Without the filter the page would run from 7 down to 1, with a total of 17.
    const Page<SpeechRecord> second = db_.get_speech_paginated(2, 10, "2024-05-01");

    EXPECT_EQ(ids_of(second.records), descending(2, 1));
    EXPECT_EQ(second.total, 12);
}

// ---------------------------------------------------------------------------------------------------------------
// Utterances of an interval

struct RangeCase {
    std::string label;
    std::string start;
    std::string end;
    // When false, utterances already marked as processed are returned too.
    bool unprocessed_only;
    std::vector<std::string> texts; // oldest first
};

std::ostream& operator<<(std::ostream& out, const RangeCase& c) { return out << c.label; }

// Neighbouring intervals share a bound, and "at end" belongs to the one that starts there, so
// stepping through a day neither loses nor repeats an utterance. Equal or reversed bounds give an
// empty result.
const std::vector<RangeCase> range_cases{
    {"KeepsStartDropsEnd", "2024-05-01 03:00:00", "2024-05-01 06:00:00", true,
     {"at start", "fraction after start", "last fraction"}},
    {"MarkedOnesIncludedOnRequest", "2024-05-01 03:00:00", "2024-05-01 06:00:00", false,
     {"at start", "fraction after start", "marked", "last fraction"}},
    {"NextIntervalBeginsWithTheEnd", "2024-05-01 06:00:00", "2024-05-01 09:00:00", true, {"at end"}},
    {"BeforeTheFirst", "2024-05-01 00:00:00", "2024-05-01 03:00:00", true, {"before"}},
    {"EmptyInterval", "2024-05-01 04:00:00", "2024-05-01 04:00:00", false, {}},
    {"ReversedBounds", "2024-05-01 06:00:00", "2024-05-01 03:00:00", false, {}},
    {"WholeDay", "2024-05-01 00:00:00", "2024-05-02 00:00:00", false,
     {"before", "at start", "fraction after start", "marked", "last fraction", "at end"}},
};

class SpeechRangeTest : public SpeechLogTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(SpeechRangeTest, KeepsStartUpToButNotIncludingEnd) {
    // One microsecond before the 03:00:00 start, the closest a timestamp can come without
    // belonging to the interval.
    say_at(local_time(2024, 5, 1, 2, 59, 59, 999999), "before");
    say_at(local_time(2024, 5, 1, 3, 0, 0), "at start");
    say_at(local_time(2024, 5, 1, 3, 0, 0, 400000), "fraction after start");
    db_.mark_log_processed(say_at(local_time(2024, 5, 1, 4, 30, 0), "marked"));
    say_at(local_time(2024, 5, 1, 5, 59, 59, 999999), "last fraction");
    say_at(local_time(2024, 5, 1, 6, 0, 0), "at end");
    const RangeCase& c = GetParam();

    std::vector<std::string> texts;
    for (const auto& record : db_.get_logs_from_time_range(c.start, c.end, c.unprocessed_only))
        texts.push_back(record.speech_text);

    EXPECT_EQ(texts, c.texts);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpeechRangeTest, ::testing::ValuesIn(range_cases),
                         [](const auto& named) { return named.param.label; });

TEST_F(SpeechLogTest, IntervalDefaultsToWaitingUtterances) {
    say_at(local_time(2024, 5, 1, 3, 30, 0), "waiting");
    db_.mark_log_processed(say_at(local_time(2024, 5, 1, 4, 0, 0), "done"));

    // The third argument is left out on purpose, to pin its default to waiting utterances.
    const auto records = db_.get_logs_from_time_range("2024-05-01 03:00:00", "2024-05-01 06:00:00");

    // Stops the test here on a wrong size, since the next line would otherwise read past the end
    // of an empty vector.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (SpeechRecord{1, "waiting", "", "2024-05-01 03:30:00"}));
}

// ---------------------------------------------------------------------------------------------------------------
// Waiting utterances and marking

TEST_F(SpeechLogTest, WaitingUtterancesComeOldestFirstWithoutEmptyText) {
    // Stored out of time order, so that id order would give a different answer.
    say_at(local_time(2024, 5, 1, 10, 0, 0), "third");
    say_at(local_time(2024, 5, 1, 8, 0, 0, 1), "second");
    db_.mark_log_processed(say_at(local_time(2024, 5, 1, 7, 0, 0), "done earlier"));
    say_at(local_time(2024, 5, 1, 8, 0, 0), "first");
    // Only another program could store these; the pipeline never writes empty text.
    exec("INSERT INTO speech_log (speech_text, timestamp, ai_processed) VALUES ('', '2024-05-01 06:00:00', 0)");
    // An older file's rows read as waiting once the column has been added.
    exec("INSERT INTO speech_log (speech_text, timestamp) VALUES ('from an older file', '2024-05-01 09:00:00')");

    std::vector<std::string> all;
    for (const auto& record : db_.get_unprocessed_logs())
        all.push_back(record.speech_text);
    // By id the order would begin with "third", then "second". The row with empty text has the
    // earliest time, so it would head the list if it were not left out.
    EXPECT_EQ(all, (std::vector<std::string>{"first", "second", "from an older file", "third"}));

    // The limit has to count after sorting and after dropping empty text; otherwise the empty row
    // of 06:00 would take the single place.
    const auto oldest = db_.get_unprocessed_logs(1);
    ASSERT_EQ(oldest.size(), 1u);
    EXPECT_EQ(oldest[0].speech_text, "first");
    // A limit of 0 means no rows, not an unlimited number.
    EXPECT_THAT(db_.get_unprocessed_logs(0), IsEmpty());
}

TEST_F(SpeechLogTest, WaitingUtterancesStopAtTheLimit) {
    for (int i = 0; i < 60; ++i)
        say_at(local_time(2024, 5, 1, 8, i, 0));

    const auto waiting = db_.get_unprocessed_logs();

    // The default limit is 50 and keeps the oldest, so ids 51 to 60 are held back until earlier
    // ones are processed.
    ASSERT_EQ(waiting.size(), 50u);
    EXPECT_EQ(waiting.front().id, 1);
    EXPECT_EQ(waiting.back().id, 50);
}

TEST_F(SpeechLogTest, MarkingTakesOnlyThatUtteranceOutOfTheQueue) {
    const std::int64_t first = say_at(local_time(2024, 5, 1, 8, 0, 0), "first");
    say_at(local_time(2024, 5, 1, 9, 0, 0), "second");

    db_.mark_log_processed(first);
    // Marking twice, or marking an id that does not exist, changes nothing and is not logged as an
    // exception.
    db_.mark_log_processed(first);
    db_.mark_log_processed(9999);

    const auto waiting = db_.get_unprocessed_logs();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].speech_text, "second");
    SQLite::Database connection(db_path_.string(), SQLite::OPEN_READONLY);
    // Still two rows: marking the unknown id did not create one.
    EXPECT_EQ(connection.execAndGet("SELECT COUNT(*) FROM speech_log").getInt64(), 2);
    EXPECT_EQ(connection.execAndGet("SELECT group_concat(ai_processed) FROM speech_log ORDER BY id").getString(),
              "1,0");
    EXPECT_THAT(log_text(), Not(HasSubstr("Exception in")));
}

// A group refused for its content again and again is set aside on its third refusal: it leaves the waiting
// utterances, keeps the last error for the DICTATION tab, and comes back only when the user asks, its count kept.
TEST_F(SpeechLogTest, RefusedGroupIsSetAsideOnItsLastCountAndComesBackWhenRetried) {
    const std::int64_t a1 = say_at(local_time(2024, 5, 1, 8, 0, 0), "a1");
    const std::int64_t a2 = say_at(local_time(2024, 5, 1, 8, 30, 0), "a2");
    const std::int64_t b1 = say_at(local_time(2024, 5, 1, 10, 0, 0), "b1");
    const std::int64_t digested = say_at(local_time(2024, 5, 1, 11, 0, 0), "done");
    db_.mark_log_processed(digested);
    // Asks the database anew at each call, so the same check can be repeated after each change of
    // state.
    const auto waiting = [&] { return ids_of(db_.get_logs_from_time_range("2024-05-01 00:00:00", "2024-05-02 00:00:00")); };

    // The last argument is the count at which a group is set aside; the return value is the
    // group's count after this refusal.
    EXPECT_EQ(db_.count_digest_refusal({a1, a2}, "HTTP 400: too long", 3), 1);
    EXPECT_EQ(db_.count_digest_refusal({b1}, "unreadable", 3), 1);
    // Only a2 was counted before: the group's count is the highest of its utterances'.
    EXPECT_EQ(db_.count_digest_refusal({a2}, "HTTP 400: too long", 3), 2);
    // a1 stands at 1 and a2 at 2, so the group's count becomes 2 + 1 = 3. That reaches the limit
    // and sets both aside, a1 included, although it was refused only twice itself.
    EXPECT_EQ(db_.count_digest_refusal({a1, a2}, "HTTP 400: still too long", 3), 3);
    EXPECT_EQ(db_.count_digest_refusal({digested}, "late", 3), 1);

    EXPECT_THAT(waiting(), ElementsAre(b1));
    EXPECT_THAT(ids_of(db_.get_unprocessed_logs()), ElementsAre(b1));
    // Only set-aside utterances have an entry: b1 was refused but is below the limit, and the
    // unknown id is skipped. The error kept is the one from the last refusal.
    EXPECT_EQ(db_.get_set_aside_errors({a1, a2, b1, digested, 9999}),
              (std::map<std::int64_t, std::string>{{a1, "HTTP 400: still too long"},
                                                   {a2, "HTTP 400: still too long"}}));
    EXPECT_EQ(db_.save_processed_group(a1, {}, {a1, a2}), std::nullopt) << "a set-aside group is not stored";
    EXPECT_TRUE(db_.get_set_aside_errors({digested}).empty()) << "a digested utterance keeps its mark";

    EXPECT_EQ(db_.retry_set_aside_group(b1), 0) << "b1 is not set aside";
    // Returns how many utterances went back to waiting, which is 0 when the given one is not set
    // aside.
    EXPECT_EQ(db_.retry_set_aside_group(a2), 2) << "the whole group comes back, from any of its utterances";
    EXPECT_EQ(db_.retry_set_aside_group(a2), 0);
    EXPECT_THAT(waiting(), ElementsAre(a1, a2, b1));
    EXPECT_TRUE(db_.get_set_aside_errors({a1, a2}).empty());

    // Its count was kept, so one more refusal sets it aside at once.
    EXPECT_EQ(db_.count_digest_refusal({a1, a2}, "HTTP 400: too long", 3), 4);
    EXPECT_THAT(waiting(), ElementsAre(b1));
    // These words occur in the contexts Database logs when counting, reading or retrying refused
    // groups throws, so their absence shows that the zeros and empty results above were real
    // answers.
    EXPECT_THAT(log_text(), Not(HasSubstr("refused group")));
    EXPECT_THAT(log_text(), Not(HasSubstr("set-aside")));
}

} // namespace
} // namespace ozmi
