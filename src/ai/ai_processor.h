#pragma once

#include "ai/chat_client.h"
#include "ai/local_date_time.h"
#include "ai/reply_parser.h"
#include "base/clock.h"
#include "store/database.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ozmi {

// What can be tuned from outside; the program uses the defaults.
struct AIProcessorParts {
    // The prompt file; empty for "ozmi_prompt.txt" beside the executable, or in share/ozmi of an installed program.
    std::filesystem::path prompt_file;
    ChatTuning chat;
    // Passes one sleep step of the scheduler. Empty: wait on the real clock, cut short by stop_scheduler. Tests that
    // drive the schedule with a settable clock move that clock here instead of sleeping.
    std::function<void(std::chrono::duration<double> step)> wait_step;
};

// One group of utterances to process: the interval [start, end) and its unprocessed utterances, oldest first.
struct LogGroup {
    LocalDateTime start;
    LocalDateTime end;
    std::vector<SpeechRecord> logs;
};

struct ScheduleInfo {
    std::string current_time;
    std::string next_run_time_display;
    double hours_until_next = 0;
    std::vector<std::string> all_scheduled_times;
};

// Turns stored utterances into tasks and actions with a language model, eight times a day, and makes up at start-up
// the runs missed while the program was closed. Every message goes through the log function given at construction;
// it is called from the processor's own threads.
class AIProcessor {
public:
    using LogFunction = std::function<void(const std::string& message)>;

    static constexpr double TEMPERATURE = 0.5;
    static constexpr int MAX_TOKENS = 6000;
    // The most groups one run sends; older waiting groups go first and the rest wait for the next run, so that a
    // long backlog costs a bounded number of requests at a time.
    static constexpr int MAX_GROUPS_PER_RUN = 8;
    // How often a group may be refused for its content (an answer of 400, a reply that cannot be read) before it is
    // set aside: such a group fails the same way at every run, and would otherwise take a place of every run and be
    // paid for again and again.
    static constexpr int MAX_CONTENT_REFUSALS = 3;

    // Reads the API key and the service address from the settings. Without a key, or with one the client cannot
    // use, the processor reports why and stays unavailable. Makes no network request.
    AIProcessor(Database& database, LogFunction callback, const Clock& clock = Clock::system(),
                AIProcessorParts parts = {});
    // Stops the scheduler and the missed-run pass, aborting a request in flight, and waits for both threads.
    ~AIProcessor();

    AIProcessor(const AIProcessor&) = delete;
    AIProcessor& operator=(const AIProcessor&) = delete;

    // Whether a chat client exists; fixed at construction. Every processing entry point does nothing without one.
    bool is_available() const { return client != nullptr; }

    // Group processing. True when the group's reply was read and stored, and its utterances marked processed, all
    // together; false leaves the store as it was.
    bool process_log_group(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                           const LocalDateTime& interval_end);

    // The schedule. Time texts are local "YYYY-MM-DD HH:MM:SS".
    LocalDateTime get_next_scheduled_time() const;
    // Processes every waiting group whose interval ended by the run of {scheduled_time_str}, oldest first, at most
    // MAX_GROUPS_PER_RUN of them, and returns how many succeeded. A run the ledger already shows as processed is
    // left alone, so two threads reaching the same run process it once.
    int process_logs_for_scheduled_time(const std::string& scheduled_time_str);
    // Makes up missed runs and returns how many. Throws when the store or the clock fails it.
    int check_and_process_missed_runs();
    void ensure_scheduled_run_exists(const LocalDateTime& scheduled_time);
    // Runs check_and_process_missed_runs once on a thread of its own; a failure is reported, not thrown.
    void start_missed_run_check();
    void start_scheduler();
    // Clears the running flag, wakes the scheduler and ends a request in flight at once; does not wait for its
    // thread. A run cut short this way stays open in the ledger and is made up later.
    void stop_scheduler();
    bool scheduler_running() const { return scheduler_running_flag; }
    // Whether the scheduler thread is still inside its loop.
    bool scheduler_loop_active() const { return scheduler_loop_active_flag; }
    ScheduleInfo get_schedule_info() const;
    void log_schedule_info();

    // Internal steps, public so that they can be exercised one by one.
    void _log(const std::string& message) const;
    std::string _generate_prompt_for_group();
    std::optional<nlohmann::json> _parse_ai_response_group(const std::optional<std::string>& response_text);
    std::optional<nlohmann::json> _parse_ai_response(const std::optional<std::string>& response_text);
    LocalDateTime _get_previous_scheduled_time(const std::string& scheduled_time_str) const;
    std::vector<SpeechRecord> _get_logs_in_interval(const LocalDateTime& start_time, const LocalDateTime& end_time);
    // The waiting groups whose interval ended by {scheduled_time_str}, each in its own interval, oldest first, at
    // most {max_groups}.
    std::vector<LogGroup> _group_logs_by_intervals(const std::string& scheduled_time_str,
                                                   int max_groups = MAX_GROUPS_PER_RUN);

    // The chat_model setting, read once at construction.
    const std::string model;
    const std::vector<std::pair<int, int>> scheduled_times = {{0, 0},  {3, 0},  {6, 0},  {9, 0},
                                                              {12, 0}, {15, 0}, {18, 0}, {21, 0}};

private:
    // A part of a group that the service refused for what it holds: the whole group, or a half of one whose reply
    // was cut off at the token limit.
    struct RefusedPart {
        LocalDateTime start;
        LocalDateTime end;
        std::vector<std::int64_t> log_ids;
        std::string error;
    };

    struct GroupOutcome {
        // Every part of the group was stored.
        bool processed = false;
        std::string error;
        // The service itself could not be used (no answer, refused key, rate limit, failing service).
        bool service_unavailable = false;
        std::vector<RefusedPart> refused;
        // Parts that failed for any other reason (the service, the store): they wait for the next run uncounted.
        int other_failures = 0;
    };

    GroupOutcome _process_group(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                                const LocalDateTime& interval_end);
    // One request for {logs}, which all have text; a reply cut off at the token limit sends each half again.
    GroupOutcome _digest(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                         const LocalDateTime& interval_end);
    GroupOutcome _digest_in_halves(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                                   const LocalDateTime& interval_end);
    // Counts the refusals of one run's group in the store, says which parts are now set aside, and returns how many.
    std::size_t _count_refusals(const std::vector<RefusedPart>& refused);
    // The steps of one group: the request, the reading of its reply (the list, else the single object; nothing
    // when neither reads), the storing with the marks (throws when it fails) and the progress messages.
    ChatReply _ask_for_notes(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                             const LocalDateTime& interval_end);
    std::optional<nlohmann::json> _read_reply(const std::optional<std::string>& response_text);
    std::vector<SavedTask> _save_and_mark(const std::vector<SpeechRecord>& logs, const std::vector<TaskDraft>& tasks);
    void _report_notes(const ReplyTopics& topics, const std::vector<SavedTask>& saved, std::size_t log_count);
    // The oldest group of waiting utterances stored from {from} up to {boundary}, skipping intervals whose
    // utterances are all blank; nothing when none waits.
    std::optional<LogGroup> _next_waiting_group(std::string from, const std::string& boundary);
    // The latest scheduled time at or before {time}: where the intervals that have ended stop.
    LocalDateTime _last_scheduled_at_or_before(const LocalDateTime& time) const;
    void _make_up_open_runs();
    bool _stopping() const { return shutting_down || requests_cancelled; }
    void _report_failure(const std::string& message);
    void _scheduler_loop();
    void _scheduler_iteration();
    LocalDateTime _next_scheduled_after(const LocalDateTime& now) const;
    // Sleeps one step, or less when woken; false once the scheduler is to stop.
    bool _sleep_step(std::chrono::duration<double> step);
    std::filesystem::path _prompt_file_path() const;

    Database& database;
    LogFunction callback;
    const Clock& clock;
    AIProcessorParts parts;
    std::unique_ptr<ChatClient> client;

    // One run at a time, so that the missed-run pass and the scheduler never send the same utterances twice.
    std::mutex run_mutex;
    std::atomic<bool> scheduler_running_flag{false};
    std::atomic<bool> scheduler_loop_active_flag{false};
    std::atomic<bool> shutting_down{false};
    // Set by stop_scheduler and the destructor: the request in flight was ended, and no run may count as attempted.
    std::atomic<bool> requests_cancelled{false};
    std::atomic<bool> missed_run_pass_active{false};
    std::mutex wake_mutex;
    std::condition_variable wake;
    std::thread scheduler_thread;
    std::thread missed_run_thread;
    std::mutex thread_mutex;
};

} // namespace ozmi
