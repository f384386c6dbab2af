// Faults between the dictation and its notes, injected into the real store and the fake chat service: whatever
// goes wrong in the first run, no utterance is lost and no note is stored twice once a second run has gone well.

#include "ai_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace ozmi::test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const char* const TWO_TOPICS = R"([
  {"topic_title": "Budget", "summary": "Q3 numbers", "primary_app_context": "Excel",
   "action_items": [{"task": "Send the sheet", "priority": "high", "due_date": "Friday"},
                    {"task": "Check totals", "assignee_context": "Sarah", "priority": "low"}]},
  {"topic_title": "Trip", "summary": "Book travel", "primary_app_context": "Chrome",
   "action_items": [{"task": "Book hotel", "priority": "low"}]}
])";

// Two good topics and a third whose due date cannot be read: the first two must not be kept either.
const char* const FAILS_ON_THIRD_TOPIC = R"([
  {"topic_title": "Budget", "action_items": [{"task": "Send the sheet"}]},
  {"topic_title": "Trip", "action_items": [{"task": "Book hotel"}]},
  {"topic_title": "Broken", "action_items": [{"task": "Pay", "due_date": 20250304}]}
])";

const char* const BARE_OBJECT = R"({"topic_title": "Packing", "summary": "What to take",
  "action_items": [{"task": "Pack the charger", "priority": "high"}]})";

class DigestFaults;

struct FaultCase {
    const char* name;
    // Answers of the chat service across both runs, in order; the last one is repeated.
    std::vector<FakeHttpServer::Response> answers;
    // The first run talks to a port where nothing listens.
    bool service_down_first = false;
    // Run before the first run and undone before the second, on the store itself.
    const char* store_fault = nullptr;
    const char* store_repair = nullptr;
    // The store is locked by another connection from the moment the reply arrives until the save has failed.
    bool lock_during_first_save = false;
    // Whether the first run already keeps the group.
    bool first_run_keeps = false;
    // The tasks and actions stored in the end.
    std::vector<std::string> tasks;
    std::size_t actions = 0;
};

void PrintTo(const FaultCase& row, std::ostream* out) {
    *out << row.name;
}

class DigestFaults : public AiFixture, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        script_ = std::make_unique<ChatScript>(GetParam().answers);
        server.respond_with([this, answer = script_->responder()](const FakeHttpServer::Request& request) {
            FakeHttpServer::Response response = answer(request);
            std::lock_guard lock(holder_mutex_);
            if (lock_on_answer_ && !holder_) {
                holder_ = std::make_unique<SQLite::Database>((folder / "ozmi.db").string(), SQLite::OPEN_READWRITE);
                holder_->exec("BEGIN EXCLUSIVE");
            }
            return response;
        });
    }

    void TearDown() override {
        release_lock();
        AiFixture::TearDown();
    }

    void release_lock() {
        std::lock_guard lock(holder_mutex_);
        lock_on_answer_ = false;
        if (holder_)
            holder_->exec("ROLLBACK");
        holder_.reset();
    }

    void exec(const char* sql) {
        SQLite::Database db((folder / "ozmi.db").string(), SQLite::OPEN_READWRITE);
        db.exec(sql);
    }

    std::int64_t count(const char* sql) const {
        SQLite::Database db((folder / "ozmi.db").string());
        return db.execAndGet(sql).getInt64();
    }

    std::vector<std::string> task_titles() const {
        std::vector<std::string> titles;
        SQLite::Database db((folder / "ozmi.db").string());
        SQLite::Statement query(db, "SELECT title FROM tasks ORDER BY id");
        while (query.executeStep())
            titles.push_back(query.getColumn(0).getString());
        return titles;
    }

    // A later run of the program: a processor of its own on the same store.
    int run_at(std::chrono::system_clock::time_point when, const std::string& scheduled_time) {
        processor.reset();
        clock.set(when);
        make_processor();
        return processor->process_logs_for_scheduled_time(scheduled_time);
    }

    std::unique_ptr<ChatScript> script_;
    std::mutex holder_mutex_;
    bool lock_on_answer_ = false;
    std::unique_ptr<SQLite::Database> holder_;
};

TEST_P(DigestFaults, NoUtteranceIsLostAndNoNoteStoredTwice) {
    const FaultCase& c = GetParam();
    const std::vector<std::int64_t> ids{dictate(local_time(2025, 3, 4, 9, 40), "Send Sarah the Q3 sheet by Friday"),
                                        dictate(local_time(2025, 3, 4, 11, 5), "Book the hotel for Lisbon")};
    const auto waiting = [&] {
        return std::count_if(ids.begin(), ids.end(), [&](std::int64_t id) { return !is_processed(id); });
    };

    if (c.service_down_first) {
        std::string nowhere;
        {
            FakeHttpServer gone;
            nowhere = gone.base_url();
        }
        use_settings(TEST_API_KEY, nowhere + "/v1");
    }
    if (c.store_fault)
        exec(c.store_fault);
    lock_on_answer_ = c.lock_during_first_save;
    // The lock outlasts the failed save, then lets the run finish its bookkeeping.
    std::thread unlocker([&] {
        if (c.lock_during_first_save && wait_until([&] { return messages.has_containing("stays waiting"); }, 60s))
            release_lock();
    });

    run_at(local_time(2025, 3, 4, 12, 0, 5), "2025-03-04 12:00:00");
    unlocker.join();

    if (c.first_run_keeps) {
        EXPECT_EQ(waiting(), 0);
    } else {
        EXPECT_EQ(waiting(), 2);
        EXPECT_EQ(count("SELECT COUNT(*) FROM tasks"), 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), 0);
        EXPECT_TRUE(messages.has_containing(
            "Interval 2025-03-04 09:00:00 to 2025-03-04 12:00:00 stays waiting and is retried at the next run: "));
    }
    EXPECT_TRUE(database->is_scheduled_run_processed("2025-03-04 12:00:00"));

    release_lock();
    if (c.store_repair)
        exec(c.store_repair);
    use_settings(TEST_API_KEY, server.base_url() + "/v1");
    const std::size_t requests_before = chat_requests().size();

    run_at(local_time(2025, 3, 4, 15, 0, 5), "2025-03-04 15:00:00");

    EXPECT_EQ(waiting(), 0);
    EXPECT_EQ(chat_requests().size() - requests_before, c.first_run_keeps ? 0u : 1u);
    EXPECT_THAT(task_titles(), ElementsAreArray(c.tasks));
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions"), static_cast<std::int64_t>(c.actions));
    // Every action hangs under a task of its own group.
    EXPECT_EQ(count("SELECT COUNT(*) FROM actions a JOIN tasks t ON t.id = a.task_id "
                    "WHERE a.speech_log_id = t.speech_log_id"),
              static_cast<std::int64_t>(c.actions));
}

const char* const REFUSE_TASKS =
    "CREATE TRIGGER fault BEFORE INSERT ON tasks BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";
const char* const REFUSE_MARKS =
    "CREATE TRIGGER fault BEFORE UPDATE OF ai_processed ON speech_log BEGIN SELECT RAISE(ABORT, 'disk I/O error'); "
    "END";
const char* const REPAIR = "DROP TRIGGER fault";

INSTANTIATE_TEST_SUITE_P(
    Faults, DigestFaults,
    ::testing::Values(
        FaultCase{"service_down_then_up", {chat_reply(TWO_TOPICS)}, true, nullptr, nullptr, false, false,
                  {"Budget", "Trip"}, 3},
        FaultCase{"key_refused_then_accepted",
                  {chat_error(401, "Incorrect API key provided", "invalid_api_key"), chat_reply(TWO_TOPICS)},
                  false, nullptr, nullptr, false, false, {"Budget", "Trip"}, 3},
        FaultCase{"server_failing_then_answering",
                  {chat_error(503, "Overloaded"), chat_error(503, "Overloaded"), chat_error(503, "Overloaded"),
                   chat_reply(TWO_TOPICS)},
                  false, nullptr, nullptr, false, false, {"Budget", "Trip"}, 3},
        FaultCase{"nothing_to_note", {chat_reply("[]")}, false, nullptr, nullptr, false, true, {}, 0},
        FaultCase{"bare_object", {chat_reply(BARE_OBJECT)}, false, nullptr, nullptr, false, true, {"Packing"}, 1},
        FaultCase{"reply_failing_on_its_third_topic",
                  {chat_reply(FAILS_ON_THIRD_TOPIC), chat_reply(TWO_TOPICS)},
                  false, nullptr, nullptr, false, false, {"Budget", "Trip"}, 3},
        FaultCase{"store_locked_past_the_busy_wait", {chat_reply(TWO_TOPICS)}, false, nullptr, nullptr, true, false,
                  {"Budget", "Trip"}, 3},
        FaultCase{"store_refusing_the_tasks", {chat_reply(TWO_TOPICS)}, false, REFUSE_TASKS, REPAIR, false, false,
                  {"Budget", "Trip"}, 3},
        FaultCase{"store_refusing_the_marks", {chat_reply(TWO_TOPICS)}, false, REFUSE_MARKS, REPAIR, false, false,
                  {"Budget", "Trip"}, 3}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
} // namespace ozmi::test
