/*
 * Exercises the AI processor's three-hourly schedule: which run comes next, which utterances it
 * takes in, how missed runs are made up, and how the scheduler thread sleeps, wakes and stops. The
 * tests store utterances at chosen local times, set the clock, build a processor, and then either
 * call a run directly or let background threads work. Results are read from the logged messages,
 * the requests that reached the chat server and the database. A wait-step callback must be in the
 * options before the processor is built, and background work must have ended or reported before
 * its results are checked.
 */
#include "ai_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Several tests compare whole message lists, so the width has to match the processor's own rule
// lines character for character.
const std::string RULE(60, '=');

class Schedule : public AiFixture {
protected:
    // The zone goes to the base constructor, so it is settled before a test body converts any
    // local time. TEST_F tests take the default; ClockChangeDay hands in the zone of its case.
    explicit Schedule(const char* zone = CENTRAL_EUROPE) : AiFixture(zone) {}

    // Instead of sleeping, each step of the scheduler moves the clock on; once it reaches {until}, the scheduler is
    // told to stop. The steps are recorded.
    AIProcessorParts stepping_until(system_clock::time_point until) {
        AIProcessorParts options = fast_options();
        // The callback looks up the processor only when a step is taken, so these options can be
        // built before make_processor has set it. The end time is captured by value because the
        // callback outlives this call.
        options.wait_step = [this, until](std::chrono::duration<double> step) {
            {
                // The lock covers only the append. It is given up before the clock moves and
                // before stop_scheduler is called, so no processor code runs while this mutex is
                // held.
                std::lock_guard lock(steps_mutex);
                steps.push_back(step.count());
            }
            clock.advance(step);
            // Checked after the advance, so one step is recorded even if the clock already shows
            // the end time at the start. The due-window test relies on this to stop the scheduler
            // at its first sleep.
            if (clock.now() >= until)
                processor->stop_scheduler();
        };
        return options;
    }

    // The loop works on its own thread, so the test has to wait for it before reading any result.
    // This relies on the loop counting as active once start_scheduler has returned; otherwise the
    // wait could end before the loop began. The 120 seconds are a real-time limit, independent of
    // the test's clock. A failed ASSERT leaves only this helper, and the calling test goes on to
    // its own checks.
    void run_scheduler_to_its_end() {
        processor->start_scheduler();
        ASSERT_TRUE(wait_until([&] { return !processor->scheduler_loop_active(); }, 120s));
    }

    // Keeps the order in which the messages were logged, so callers can check the sequence of runs
    // as well as their number.
    std::vector<std::string> messages_starting(const std::string& prefix) const {
        std::vector<std::string> found;
        for (const std::string& message : messages.all())
            if (message.starts_with(prefix))
                found.push_back(message);
        return found;
    }

    // Every ledger row as "time processed".
    std::vector<std::string> ledger() const {
        // Opens a second connection to the database file, so the rows seen are those committed
        // there, independent of what the Database object reports.
        SQLite::Database db((folder / "ozmi.db").string());
        // The times are fixed-width text with the largest unit first, so sorting them as text also
        // sorts them by time.
        SQLite::Statement query(db, "SELECT scheduled_time, processed FROM scheduled_ai_runs ORDER BY scheduled_time");
        std::vector<std::string> rows;
        while (query.executeStep())
            rows.push_back(query.getColumn(0).getString() + (query.getColumn(1).getInt() ? " done" : " open"));
        return rows;
    }

    // Gives the same reply to every request: one topic with one action item, which leaves one task
    // and one action behind. A delay keeps a request in flight long enough for another thread to
    // compete for the same run.
    void answer_with_one_topic(std::chrono::milliseconds delay = 0ms) {
        server.respond_with([delay](const auto&) {
            auto reply = chat_reply(R"([{"topic_title": "Notes", "action_items": [{"task": "Follow up"}]}])");
            reply.delay = delay;
            return reply;
        });
    }

    std::mutex steps_mutex;
    std::vector<double> steps;
};

// A time exactly on a run's hour yields the following run: 03:00:00 gives 06:00. One microsecond
// before 03:00 still gives 03:00, and one microsecond past 21:00 already rolls over to midnight of
// the next day. The last two rows carry that rollover across a year's end and into a leap day.
TEST_F(Schedule, NextScheduledTimeIsStrictlyLater) {
    make_processor();
    const struct {
        system_clock::time_point now;
        const char* next;
    } cases[] = {
        {local_time(2025, 3, 4, 22, 15), "2025-03-05 00:00:00"},
        {local_time(2025, 3, 4, 3, 0, 0), "2025-03-04 06:00:00"},
        {local_time(2025, 3, 4, 2, 59, 59, 999999), "2025-03-04 03:00:00"},
        {local_time(2025, 3, 4, 0, 0, 0), "2025-03-04 03:00:00"},
        {local_time(2025, 3, 4, 21, 0, 0, 1), "2025-03-05 00:00:00"},
        {local_time(2024, 12, 31, 23, 59, 59), "2025-01-01 00:00:00"},
        {local_time(2024, 2, 28, 21, 30), "2024-02-29 00:00:00"},
    };
    for (const auto& c : cases) {
        // One processor serves all rows because the next time is worked out from the clock at each
        // call.
        clock.set(c.now);
        EXPECT_EQ(time_text(processor->get_next_scheduled_time()), c.next) << time_text(to_local(c.now));
    }
}

// The start of a run's interval is the scheduled time before it, so 12:00 gives 09:00 and midnight
// gives 21:00 of the day before, across month, leap-day and year ends. Seconds past the hour do
// not matter: 15:00:42 still gives 12:00. A time in an hour without a run is not rounded down to
// the nearest one: 14:37:12 gives 21:00 of the previous day.
TEST_F(Schedule, PreviousScheduledTimeStartsTheInterval) {
    make_processor();
    const struct {
        const char* time;
        const char* previous;
    } cases[] = {
        {"2025-03-04 12:00:00", "2025-03-04 09:00:00"}, {"2025-03-04 03:00:00", "2025-03-04 00:00:00"},
        {"2025-03-01 00:00:00", "2025-02-28 21:00:00"}, {"2024-03-01 00:00:00", "2024-02-29 21:00:00"},
        {"2025-01-01 00:00:00", "2024-12-31 21:00:00"}, {"2025-03-04 14:37:12", "2025-03-03 21:00:00"},
        {"2025-03-04 15:00:42", "2025-03-04 12:00:00"}, {"2025-03-04 21:00:00", "2025-03-04 18:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(time_text(processor->_get_previous_scheduled_time(c.time)), c.previous) << c.time;
    // Here unreadable text throws; process_logs_for_scheduled_time instead catches such a failure
    // and reports it.
    EXPECT_THROW(processor->_get_previous_scheduled_time("noon"), std::invalid_argument);
}

// Intervals include their start and exclude their end. An utterance at 12:00:00 therefore lies
// outside 09:00 to 12:00 and inside 12:00 to 15:00.
TEST_F(Schedule, UtteranceAtTheHourBelongsToTheNextRun) {
    answer_with_one_topic();
    const auto at_noon = dictate(local_time(2025, 3, 4, 12, 0, 0), "Noon on the dot");
    clock.set(local_time(2025, 3, 4, 15, 0, 5));
    make_processor();

    // The clock already reads 15:00:05, yet the noon utterance is not taken: the limit is the
    // run's own time, not the present. A run that finds nothing returns 0 but is still marked as
    // done, so it does not come up again as missed.
    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 12:00:00"), 0);
    EXPECT_TRUE(messages.has("No unprocessed logs found for scheduled run at 2025-03-04 12:00:00"));
    EXPECT_TRUE(database->is_scheduled_run_processed("2025-03-04 12:00:00"));
    EXPECT_TRUE(chat_requests().empty());

    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 15:00:00"), 1);
    EXPECT_TRUE(messages.has("Processing 1 logs from interval: 2025-03-04 12:00:00 to 2025-03-04 15:00:00"));
    EXPECT_TRUE(messages.has("Successfully processed 1 interval(s) for scheduled run at 2025-03-04 15:00:00"));
    EXPECT_TRUE(is_processed(at_noon));
    ASSERT_EQ(chat_requests().size(), 1u);
    EXPECT_THAT(user_message_of(chat_requests()[0]), HasSubstr("12:00 PM to 03:00 PM"));

    // A run already done is left alone, whoever asks again.
    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 15:00:00"), 0);
    EXPECT_EQ(chat_requests().size(), 1u);
}

// A run's completion and an utterance's are kept apart. After a refused request the run is marked
// done and returns 0, as no interval succeeded, while the utterance stays unprocessed for a later
// run to pick up.
TEST_F(Schedule, FailedGroupStillCompletesItsRun) {
    server.respond_with([](const auto&) { return chat_error(401, "Incorrect API key provided", "invalid_api_key"); });
    const auto log_id = dictate(local_time(2025, 3, 4, 10, 0), "Lost to a bad key");
    make_processor();

    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 12:00:00"), 0);
    EXPECT_TRUE(messages.has("No intervals processed for scheduled run at 2025-03-04 12:00:00"));
    EXPECT_TRUE(database->is_scheduled_run_processed("2025-03-04 12:00:00"));
    EXPECT_FALSE(is_processed(log_id));
}

TEST_F(Schedule, UnreadableTimeTextIsReportedWithItsTrace) {
    make_processor();
    // The caller gets 0 rather than an exception, so a bad time cannot be told from an empty run
    // by the return value, only by the messages.
    EXPECT_EQ(processor->process_logs_for_scheduled_time("tomorrow"), 0);
    const auto reported = messages_starting("Error processing logs for scheduled time tomorrow: ");
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_THAT(reported[0], HasSubstr("does not match"));
    ASSERT_TRUE(messages.after("Error processing logs for scheduled time").has_value());
    EXPECT_FALSE(messages.after("Error processing logs for scheduled time")->empty());
}

TEST_F(Schedule, StartInTheMorningMakesUpTheNight) {
    answer_with_one_topic();
    // Yesterday the program ran from 10:00 to 11:00; its scheduler had already planned the 12:00 run.
    clock.set(local_time(2025, 3, 3, 10, 0));
    make_processor();
    // Leaves an open row in the ledger, as a scheduler that had planned this run would. Without it
    // the later start would know of no missed run from the day before.
    processor->ensure_scheduled_run_exists(reading(2025, 3, 3, 12));
    const auto draft = dictate(local_time(2025, 3, 3, 10, 15), "Draft the report");
    const auto email = dictate(local_time(2025, 3, 3, 10, 45), "Email Anna the figures");
    // The first processor is destroyed before the messages are cleared, so nothing it still logs
    // can slip into the exact lists compared below.
    processor.reset();
    messages.clear();

    clock.set(local_time(2025, 3, 4, 7, 0));
    make_processor();
    // Four runs are missed: the open one from yesterday and today's 00:00, 03:00 and 06:00. Only
    // the first finds utterances, so the result is 1, although all four end up marked as done.
    EXPECT_EQ(processor->check_and_process_missed_runs(), 1);

    const auto all = messages.all();
    ASSERT_GE(all.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 6),
              (std::vector<std::string>{RULE, "Checking for missed scheduled AI processing runs...", RULE,
                                        "Found 4 missed scheduled run(s)",
                                        "Found unprocessed logs that need to be processed", ""}));
    EXPECT_THAT(messages_starting("Processing missed run"),
                ElementsAre("Processing missed run scheduled for 2025-03-03 12:00:00...",
                            "Processing missed run scheduled for 2025-03-04 00:00:00...",
                            "Processing missed run scheduled for 2025-03-04 03:00:00...",
                            "Processing missed run scheduled for 2025-03-04 06:00:00..."));
    EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
              (std::vector<std::string>{"", "Completed processing 1 missed scheduled run(s)", RULE}));
    EXPECT_FALSE(messages.has("Processing remaining unprocessed logs..."));

    // Both utterances, 10:15 and 10:45, fall between 09:00 and 12:00, so they travel in a single
    // request.
    ASSERT_EQ(chat_requests().size(), 1u);
    EXPECT_THAT(user_message_of(chat_requests()[0]), HasSubstr("09:00 AM to 12:00 PM"));
    EXPECT_TRUE(is_processed(draft));
    EXPECT_TRUE(is_processed(email));
    // Yesterday's later runs were never planned, so they get no rows.
    EXPECT_THAT(ledger(), ElementsAre("2025-03-03 12:00:00 done", "2025-03-04 00:00:00 done",
                                      "2025-03-04 03:00:00 done", "2025-03-04 06:00:00 done"));

    // A second pass has to be idle: the rows just completed are not taken for missed ones, and no
    // utterance is left waiting.
    messages.clear();
    EXPECT_EQ(processor->check_and_process_missed_runs(), 0);
    EXPECT_EQ(messages.all(),
              (std::vector<std::string>{RULE, "Checking for missed scheduled AI processing runs...", RULE,
                                        "No missed scheduled runs found and no unprocessed logs", RULE}));
}

TEST_F(Schedule, WaitingUtterancesAreDigestedAtTheNextStartHoweverOld) {
    // The first request is refused and later ones are answered, so the same utterances can be seen
    // to fail in one run and succeed in the next.
    ChatScript script({chat_error(401, "Incorrect API key provided", "invalid_api_key"),
                       chat_reply(R"([{"topic_title": "Notes"}])")});
    server.respond_with(script.responder());
    // Ten days ago, with no run in the ledger that could ever reach it.
    const auto old_note = dictate(local_time(2025, 2, 22, 10, 0), "An old note");
    // This morning, and its run failed.
    const auto morning = dictate(local_time(2025, 3, 4, 7, 0), "Before the key was renewed");
    clock.set(local_time(2025, 3, 4, 9, 0, 4));
    make_processor();
    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 09:00:00"), 0);
    // The old note's group goes first; with the key refused, the morning's is not even tried.
    EXPECT_TRUE(messages.has_containing("Interval 2025-02-22 09:00:00 to 2025-02-22 12:00:00 stays waiting and is "
                                        "retried at the next run: chat service answered HTTP 401"));
    EXPECT_TRUE(messages.has("The AI service cannot be used now; 1 more interval(s) wait for the next run"));
    EXPECT_TRUE(database->is_scheduled_run_processed("2025-03-04 09:00:00"));
    EXPECT_FALSE(is_processed(old_note));
    EXPECT_FALSE(is_processed(morning));
    // Dictated in the interval still going on: the next scheduled run's, not the start-up's.
    const auto current = dictate(local_time(2025, 3, 4, 12, 30), "Still being dictated about");
    processor.reset();
    messages.clear();
    // Counted here so that the checks after the restart concern only the catch-up requests,
    // whatever was sent before.
    const std::size_t requests_before = chat_requests().size();

    clock.set(local_time(2025, 3, 4, 13, 0));
    make_processor();
    EXPECT_EQ(processor->check_and_process_missed_runs(), 2);

    EXPECT_TRUE(is_processed(old_note));
    EXPECT_TRUE(is_processed(morning));
    // At 13:00 the interval from 12:00 to 15:00 is still open. Digesting the 12:30 utterance now
    // would split it from whatever is said before 15:00.
    EXPECT_FALSE(is_processed(current));
    // Each in its own interval, the oldest first.
    const auto requests = chat_requests();
    ASSERT_EQ(requests.size(), requests_before + 2);
    EXPECT_THAT(user_message_of(requests[requests_before]), HasSubstr("An old note"));
    EXPECT_THAT(user_message_of(requests[requests_before]), HasSubstr("09:00 AM to 12:00 PM"));
    EXPECT_THAT(user_message_of(requests[requests_before + 1]), HasSubstr("06:00 AM to 09:00 AM"));
    EXPECT_THAT(messages_starting("Processing 1 logs from interval: "),
                ElementsAre("Processing 1 logs from interval: 2025-02-22 09:00:00 to 2025-02-22 12:00:00",
                            "Processing 1 logs from interval: 2025-03-04 06:00:00 to 2025-03-04 09:00:00"));
    // The scripted topic has no action items, yet each of the two digested groups still leaves a
    // task.
    EXPECT_EQ(database->get_all_tasks().size(), 2u);

    // Nothing is left that a catch-up run could do, so none is made.
    messages.clear();
    EXPECT_EQ(processor->check_and_process_missed_runs(), 0);
    EXPECT_TRUE(messages.has("No missed scheduled runs found and no unprocessed logs"));
    EXPECT_EQ(chat_requests().size(), requests_before + 2);
}

TEST_F(Schedule, ARunSendsAtMostEightGroupsOldestFirst) {
    answer_with_one_topic();
    std::vector<std::int64_t> notes;
    // One utterance on each of ten days makes ten separate intervals, two more than a run may
    // send.
    for (int day = 1; day <= 10; ++day)
        notes.push_back(dictate(local_time(2025, 2, day, 10, 0), "Note of day " + std::to_string(day)));
    clock.set(local_time(2025, 3, 4, 12, 0, 3));
    make_processor();

    // The limit is checked both through the constant and as the literal 8 below, so changing the
    // constant means revisiting this test.
    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 12:00:00"), AIProcessor::MAX_GROUPS_PER_RUN);
    EXPECT_EQ(chat_requests().size(), 8u);
    // Days 1 to 8 are done while days 9 and 10 wait, which shows that the oldest groups are sent
    // first.
    for (std::size_t i = 0; i < notes.size(); ++i)
        EXPECT_EQ(is_processed(notes[i]), i < 8) << "day " << i + 1;
    EXPECT_TRUE(messages.has("More unprocessed intervals wait for the next run"));

    // The run is named by its argument, so the clock need not move. It takes the two groups left
    // over, though both lie far outside its own interval of 12:00 to 15:00.
    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 15:00:00"), 2);
    for (const auto note : notes)
        EXPECT_TRUE(is_processed(note));
}

// A refused key would fail every group alike, so the run gives up after one request. With three
// groups, one is tried and the message counts the other two.
TEST_F(Schedule, AServiceThatCannotBeReachedEndsTheRunAtItsFirstGroup) {
    server.respond_with([](const auto&) { return chat_error(401, "Incorrect API key provided", "invalid_api_key"); });
    for (int day = 1; day <= 3; ++day)
        dictate(local_time(2025, 2, day, 10, 0), "Note of day " + std::to_string(day));
    make_processor();

    EXPECT_EQ(processor->process_logs_for_scheduled_time("2025-03-04 12:00:00"), 0);
    EXPECT_EQ(chat_requests().size(), 1u);
    EXPECT_TRUE(messages.has("The AI service cannot be used now; 2 more interval(s) wait for the next run"));
}

TEST_F(Schedule, ReportListsTheDayAndTheWaitCutToWholeMinutes) {
    // From 12:00:30 to 15:00 is 2 hours, 59 minutes and 30 seconds. The text drops the half
    // minute, while hours_until_next keeps it as 2 + 59.5 / 60.
    clock.set(local_time(2025, 3, 4, 12, 0, 30));
    make_processor();
    processor->log_schedule_info();
    EXPECT_EQ(messages.all(), (std::vector<std::string>{
                                  RULE, "AI Processing Schedule", RULE, "Current time: 2025-03-04 12:00:30", "",
                                  "Scheduled run times (daily):", "  1. 12:00 AM", "  2. 03:00 AM", "  3. 06:00 AM",
                                  "  4. 09:00 AM", "  5. 12:00 PM", "  6. 03:00 PM", "  7. 06:00 PM", "  8. 09:00 PM",
                                  "", "Next scheduled run: 03:00 PM on March 04, 2025",
                                  "Time until next run: 2 hour(s) and 59 minute(s)", RULE}));

    const ScheduleInfo info = processor->get_schedule_info();
    EXPECT_NEAR(info.hours_until_next, 2 + 59.5 / 60, 1e-9);

    messages.clear();
    // From 23:19:10 to midnight is 40 minutes and 50 seconds: again cut to 40, and with no full
    // hour left the hour part is omitted.
    clock.set(local_time(2025, 3, 4, 23, 19, 10));
    processor->log_schedule_info();
    EXPECT_TRUE(messages.has("Next scheduled run: 12:00 AM on March 05, 2025"));
    EXPECT_TRUE(messages.has("Time until next run: 40 minute(s)"));
}

TEST_F(Schedule, SleepStepsShortenTowardsTheRunWhichStartsOnWaking) {
    answer_with_one_topic();
    const auto log_id = dictate(local_time(2025, 3, 4, 11, 30), "Before lunch");
    // 303 seconds before noon. The first step is 30 seconds; with 273 left, 27 steps of 10 follow
    // and then one of 3, which lands exactly on 12:00:00 instead of overshooting it.
    clock.set(local_time(2025, 3, 4, 11, 54, 57));
    // One second past noon: reaching 12:00:00 does not stop the scheduler, so the run takes place,
    // and the next step ends the loop.
    make_processor(stepping_until(local_time(2025, 3, 4, 12, 0, 1)));
    run_scheduler_to_its_end();

    std::vector<double> expected{30};
    expected.insert(expected.end(), 27, 10);
    expected.push_back(3);
    // The first step towards 15:00, after which the test stops the scheduler.
    expected.push_back(60);
    EXPECT_EQ(steps, expected);
    EXPECT_TRUE(messages.has("Next AI processing scheduled for 2025-03-04 12:00:00 (in 5 minutes)"));
    EXPECT_TRUE(messages.has("Starting scheduled AI processing at 2025-03-04 12:00:00 - processing ALL unprocessed "
                             "logs..."));
    EXPECT_TRUE(is_processed(log_id));
    EXPECT_EQ(chat_requests().size(), 1u);
    EXPECT_TRUE(messages.has("Next AI processing scheduled for 2025-03-04 15:00:00 (in 3.0 hours)"));
    EXPECT_TRUE(messages.has("AI processing scheduler stopped"));
}

// A scheduler started at or shortly after a run's hour still performs that run. The window is open
// at its end: 12:05:59 is inside and 12:06:00 is not.
TEST_F(Schedule, StartShortlyAfterARunCatchesItForSixMinutes) {
    answer_with_one_topic();
    const struct {
        system_clock::time_point start;
        bool runs;
    } cases[] = {{local_time(2025, 3, 4, 12, 0, 0), true},
                 {local_time(2025, 3, 4, 12, 5, 59), true},
                 {local_time(2025, 3, 4, 12, 6, 0), false}};
    for (const auto& c : cases) {
        database = std::make_unique<Database>((folder / "ozmi.db").string(), clock);
        const auto log_id = dictate(local_time(2025, 3, 4, 11, 0), "Due check");
        clock.set(c.start);
        messages.clear();
        // Any step takes the clock past the start time, so the scheduler is stopped at its first
        // sleep, after it has decided whether the noon run is due.
        make_processor(stepping_until(c.start));
        run_scheduler_to_its_end();
        EXPECT_EQ(messages.has("Current time matches scheduled time: 2025-03-04 12:00:00"), c.runs)
            << time_text(to_local(c.start));
        EXPECT_EQ(is_processed(log_id), c.runs) << time_text(to_local(c.start));
        // The processor goes first so that it no longer works on the store. SQLite's companion
        // files are deleted with the main one, as leftovers would belong to the next case's new
        // database.
        processor.reset();
        // Each case starts from an empty store.
        for (const char* file : {"ozmi.db", "ozmi.db-wal", "ozmi.db-shm", "ozmi.db-journal"})
            std::filesystem::remove(folder / file);
    }
}

TEST_F(Schedule, PassAndSchedulerRacingForTheSameRunSendItOnce) {
    answer_with_one_topic(300ms);
    const auto log_id = dictate(local_time(2025, 3, 4, 10, 0), "Raced for");
    // The open row lets the missed-run pass find the noon run, while 12:03 lies within the six
    // minutes in which the scheduler also takes it as due. Both threads therefore want the same
    // run.
    database->get_or_create_scheduled_run("2025-03-04 12:00:00");
    clock.set(local_time(2025, 3, 4, 12, 3));
    make_processor(fast_options());

    processor->start_missed_run_check();
    processor->start_scheduler();
    // Both threads must have reported before anything is counted. The pass ends with either
    // message, depending on who won the run, and the scheduler has finished with it once it plans
    // 15:00. Counting earlier could miss a second request still to come.
    ASSERT_TRUE(wait_until([&] {
        return (messages.has_containing("Completed processing") ||
                messages.has("No missed scheduled runs found and no unprocessed logs")) &&
               messages.has_containing("Next AI processing scheduled for 2025-03-04 15:00:00");
    }));

    EXPECT_EQ(chat_requests().size(), 1u);
    EXPECT_TRUE(is_processed(log_id));
    // Checked besides the request count, because storing one reply twice would also show as a
    // duplicate.
    EXPECT_EQ(database->get_all_tasks().size(), 1u);
    EXPECT_EQ(database->get_actions_paginated(1, 10).records.size(), 1u);
}

TEST_F(Schedule, ARunSleptThroughIsMadeUpOnWaking) {
    answer_with_one_topic();
    const auto log_id = dictate(local_time(2025, 3, 4, 11, 30), "Before the lid was closed");
    clock.set(local_time(2025, 3, 4, 11, 0));
    // Atomic because the callback writes them on the scheduler's thread and the test reads them on
    // its own.
    std::atomic<int> wakings{0};
    std::atomic<bool> processed_by_next_step{false};
    AIProcessorParts options = fast_options();
    options.wait_step = [&](std::chrono::duration<double>) {
        if (wakings++ == 0) {
            // The computer sleeps through 12:00 and wakes long after its due window.
            clock.set(local_time(2025, 3, 4, 14, 30));
            return;
        }
        // Noted before the stop, so it shows that the run was made up between waking and the next
        // sleep, not during shutdown or at 15:00.
        processed_by_next_step = is_processed(log_id);
        processor->stop_scheduler();
    };
    make_processor(options);
    run_scheduler_to_its_end();

    EXPECT_TRUE(processed_by_next_step);
    EXPECT_EQ(chat_requests().size(), 1u);
    EXPECT_TRUE(messages.has("Processing missed run scheduled for 2025-03-04 12:00:00..."));
    EXPECT_TRUE(database->is_scheduled_run_processed("2025-03-04 12:00:00"));
}

TEST_F(Schedule, StopWakesTheSchedulerAtOnce) {
    // Ten minutes past noon is outside the due window, so the scheduler goes straight to sleep
    // towards 15:00 and no run interferes.
    clock.set(local_time(2025, 3, 4, 12, 10));
    make_processor(fast_options());
    processor->start_scheduler();
    // A second start while the loop is running has to change nothing, hence the single started
    // message.
    processor->start_scheduler();
    EXPECT_EQ(messages_starting("AI processing scheduler started").size(), 1u);
    ASSERT_TRUE(wait_until([&] { return messages.has_containing("Next AI processing scheduled for"); }));
    // Now inside a sixty-second sleep step.
    const auto stopped_at = std::chrono::steady_clock::now();
    processor->stop_scheduler();
    // Far below one sleep step: the thread was woken, not left to finish its step.
    ASSERT_TRUE(wait_until([&] { return !processor->scheduler_loop_active(); }, 10s));
    RecordProperty("stop_to_end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - stopped_at)
                                                          .count()));
    EXPECT_TRUE(messages.has("AI processing scheduler stopped"));
    EXPECT_FALSE(messages.has_containing("Starting scheduled AI processing"));
    EXPECT_TRUE(chat_requests().empty());
}

// The chat service holds every request until the test lets it answer, as a slow model would. The server's handler
// threads may still be waiting when the test is done, so they share the state.
class HeldReplies {
public:
    // The callback captures the shared state by value, so a handler thread can still use it after
    // this object is gone. The wait ends after 60 seconds even without a release, so a handler
    // cannot hang for good.
    FakeHttpServer::Responder responder() const {
        return [state = state_](const FakeHttpServer::Request&) {
            std::unique_lock lock(state->mutex);
            ++state->arrived;
            // Test and handlers wait on the same condition variable for different things, so all
            // are woken; waking just one could pick a waiter whose condition does not yet hold.
            state->changed.notify_all();
            state->changed.wait_for(lock, 60s, [&] { return state->released; });
            return chat_reply(R"([{"topic_title": "Late"}])");
        };
    }
    // Returns false if no request arrives within 30 seconds. The count is kept, so a request that
    // came before this call is noticed too.
    bool wait_for_request() const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 30s, [this] { return state_->arrived > 0; });
    }
    void release() const {
        std::lock_guard lock(state_->mutex);
        // Stays set, so requests that arrive after the release are answered at once.
        state_->released = true;
        state_->changed.notify_all();
    }
    // Also reached when a failed ASSERT leaves the test early, so held handlers are let go on that
    // path as well.
    ~HeldReplies() { release(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        int arrived = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Stopping, as quitting does, must not wait for a request that may take minutes; the cut-short run stays open and
// its utterances waiting, to be made up later.
TEST_F(Schedule, StoppingEndsARequestInFlightAndLeavesItsRunOpen) {
    const struct {
        const char* name;
        bool destroy;
    } cases[] = {{"stop_scheduler", false}, {"quit", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldReplies held;
        server.respond_with(held.responder());
        const auto log_id = dictate(local_time(2025, 3, 4, 10, 0), "Said before quitting");
        database->get_or_create_scheduled_run("2025-03-04 12:00:00");
        // Within the due window and with an open row, so both the pass and the scheduler have
        // reason to take up the run.
        clock.set(local_time(2025, 3, 4, 12, 3));
        AIProcessorParts options = fast_options();
        // Longer than the 30 seconds allowed for the cancel message, so the request cannot end by
        // its own timeout and be mistaken for a canceled one.
        options.chat.total_timeout = 120s;
        make_processor(options);
        processor->start_missed_run_check();
        processor->start_scheduler();
        // Stopping before the request has reached the server would test an idle processor instead
        // of one with a call in flight.
        ASSERT_TRUE(held.wait_for_request());

        const auto stopped_at = std::chrono::steady_clock::now();
        // The first case stops explicitly and looks for the cancellation. The second goes straight
        // to destruction, which has to end the request by itself. The reply is still held in both.
        if (!c.destroy) {
            processor->stop_scheduler();
            ASSERT_TRUE(wait_until([&] { return messages.has_containing("chat request canceled"); }, 30s));
        }
        // Both threads are gone once the processor is.
        processor.reset();
        RecordProperty(std::string(c.name) + "_ms",
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - stopped_at)
                                            .count()));
        EXPECT_FALSE(is_processed(log_id));
        EXPECT_FALSE(database->is_scheduled_run_processed("2025-03-04 12:00:00"));
        EXPECT_TRUE(database->get_all_tasks().empty());
        messages.clear();
    }
}

// A day on which the clocks change: every run of the day happens once, and each interval holds exactly the
// utterances whose clock reading falls into it.
struct ClockChangeCase {
    const char* name;
    const char* zone;
    LocalDateTime from;
    LocalDateTime until;
    // Utterances as clock readings, each with the hours to add to its first showing (for a reading shown twice).
    std::vector<std::pair<LocalDateTime, int>> utterances;
    // The exact messages expected with the prefix "Processing ". Messages about missed runs share
    // that prefix, so a run made up late instead of on time would break the comparison.
    std::vector<std::string> groups;
    // Includes runs that found nothing to digest, so this list can be longer than the groups.
    std::vector<std::string> completed_runs;
};

// Test names in CTest show the case's name rather than its bytes.
void PrintTo(const ClockChangeCase& row, std::ostream* out) {
    *out << row.name;
}

class ClockChangeDay : public ::testing::WithParamInterface<ClockChangeCase>, public Schedule {
protected:
    // GoogleTest sets the parameter before it constructs the fixture, so the zone can already be
    // read here.
    ClockChangeDay() : Schedule(GetParam().zone) {}
};

TEST_P(ClockChangeDay, NoRunIsSkippedOrRepeated) {
    const ClockChangeCase& c = GetParam();
    answer_with_one_topic();
    // The utterances are all stored before the clock is set to the start, which is earlier than
    // any of them. Each run must therefore leave alone what lies at or after its own time.
    std::vector<std::int64_t> ids;
    // The added hours tell apart the two showings of one reading: 02:30 with 0 is the first and
    // with 1 the second, an hour later in real time.
    for (const auto& [when, later_by] : c.utterances)
        ids.push_back(dictate(to_instant(when) + std::chrono::hours(later_by), "Said at " + time_text(when)));
    clock.set(to_instant(c.from));
    make_processor(stepping_until(to_instant(c.until)));
    run_scheduler_to_its_end();

    EXPECT_EQ(messages_starting("Processing "), c.groups);
    EXPECT_EQ(chat_requests().size(), c.groups.size());
    for (const std::int64_t id : ids)
        EXPECT_TRUE(is_processed(id)) << id;
    std::vector<std::string> completed;
    for (const std::string& row : ledger())
        if (row.ends_with(" done"))
            completed.push_back(row.substr(0, 19));
    EXPECT_EQ(completed, c.completed_runs);
    EXPECT_FALSE(messages.has_containing("Error in scheduler loop"));
}

// Where an hour is skipped, the interval is shorter in real time, and utterances on either side of
// the jump go to separate groups. Where an hour repeats, both showings of 02:30 or 23:30 fall into
// one interval and make one group of two. Even a midnight that no clock shows still names a run
// and bounds two intervals. In each case the first run is listed as completed without a group, as
// nothing was said before it.
INSTANTIATE_TEST_SUITE_P(
    Days, ClockChangeDay,
    ::testing::Values(ClockChangeCase{"spring_forward_at_two",
                                      CENTRAL_EUROPE,
                                      reading(2025, 3, 29, 23, 30),
                                      reading(2025, 3, 30, 6, 30),
                                      {{reading(2025, 3, 30, 1, 30), 0}, {reading(2025, 3, 30, 3, 30), 0}},
                                      {"Processing 1 logs from interval: 2025-03-30 00:00:00 to 2025-03-30 03:00:00",
                                       "Processing 1 logs from interval: 2025-03-30 03:00:00 to 2025-03-30 06:00:00"},
                                      {"2025-03-30 00:00:00", "2025-03-30 03:00:00", "2025-03-30 06:00:00"}},
                      ClockChangeCase{"fall_back_at_three",
                                      CENTRAL_EUROPE,
                                      reading(2025, 10, 25, 23, 30),
                                      reading(2025, 10, 26, 6, 30),
                                      {{reading(2025, 10, 26, 2, 30), 0}, {reading(2025, 10, 26, 2, 30), 1}},
                                      {"Processing 2 logs from interval: 2025-10-26 00:00:00 to 2025-10-26 03:00:00"},
                                      {"2025-10-26 00:00:00", "2025-10-26 03:00:00", "2025-10-26 06:00:00"}},
                      ClockChangeCase{"midnight_never_shows",
                                      MIDNIGHT_JUMP,
                                      reading(2025, 9, 6, 20, 30),
                                      reading(2025, 9, 7, 3, 30),
                                      {{reading(2025, 9, 6, 22, 0), 0}, {reading(2025, 9, 7, 1, 30), 0}},
                                      {"Processing 1 logs from interval: 2025-09-06 21:00:00 to 2025-09-07 00:00:00",
                                       "Processing 1 logs from interval: 2025-09-07 00:00:00 to 2025-09-07 03:00:00"},
                                      {"2025-09-06 21:00:00", "2025-09-07 00:00:00", "2025-09-07 03:00:00"}},
                      ClockChangeCase{"hour_before_midnight_shows_twice",
                                      MIDNIGHT_JUMP,
                                      reading(2025, 4, 5, 20, 30),
                                      reading(2025, 4, 6, 3, 30),
                                      {{reading(2025, 4, 5, 23, 30), 0}, {reading(2025, 4, 5, 23, 30), 1}},
                                      {"Processing 2 logs from interval: 2025-04-05 21:00:00 to 2025-04-06 00:00:00"},
                                      {"2025-04-05 21:00:00", "2025-04-06 00:00:00", "2025-04-06 03:00:00"}}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace ozmi::test
