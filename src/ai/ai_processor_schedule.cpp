// The schedule half of AIProcessor: the eight daily runs, the scheduler thread and the missed-run pass.

#include "ai/ai_processor.h"
#include "base/logger.h"
#include "base/text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace ozmi {

namespace {

using std::chrono::system_clock;
using Seconds = std::chrono::duration<double>;

const std::string RULE(60, '=');

// The top-of-loop check catches a start, or a late wake-up, in the first six minutes after a run's time; the
// check after waking only the first minute.
constexpr auto START_WINDOW = std::chrono::minutes(6);
constexpr auto WAKE_WINDOW = std::chrono::minutes(1);
constexpr Seconds ERROR_PAUSE{30};

double seconds_until(system_clock::time_point target, system_clock::time_point now) {
    return std::chrono::duration_cast<Seconds>(target - now).count();
}

std::string one_decimal(double value) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "%.1f", value);
    return text.data();
}

} // namespace

LocalDateTime AIProcessor::get_next_scheduled_time() const {
    return _next_scheduled_after(to_local(clock.now()));
}

LocalDateTime AIProcessor::_next_scheduled_after(const LocalDateTime& now) const {
    for (const auto& [hour, minute] : scheduled_times) {
        const LocalDateTime candidate{now.date, hour, minute, 0};
        if (candidate > now)
            return candidate;
    }
    return LocalDateTime{add_days(now, 1).date, scheduled_times.front().first, scheduled_times.front().second, 0};
}

LocalDateTime AIProcessor::_get_previous_scheduled_time(const std::string& scheduled_time_str) const {
    const LocalDateTime time = parse_time_text(scheduled_time_str);
    for (std::size_t k = 1; k < scheduled_times.size(); ++k) {
        if (scheduled_times[k].first == time.hour && scheduled_times[k].second == time.minute)
            return LocalDateTime{time.date, scheduled_times[k - 1].first, scheduled_times[k - 1].second, 0};
    }
    return LocalDateTime{add_days(time, -1).date, scheduled_times.back().first, scheduled_times.back().second, 0};
}

std::vector<SpeechRecord> AIProcessor::_get_logs_in_interval(const LocalDateTime& start_time,
                                                             const LocalDateTime& end_time) {
    return database.get_logs_from_time_range(time_text(start_time), time_text(end_time), true);
}

LocalDateTime AIProcessor::_last_scheduled_at_or_before(const LocalDateTime& time) const {
    LocalDateTime last{add_days(time, -1).date, scheduled_times.back().first, scheduled_times.back().second, 0};
    for (const auto& [hour, minute] : scheduled_times) {
        const LocalDateTime candidate{time.date, hour, minute, 0};
        if (candidate <= time)
            last = candidate;
    }
    return last;
}

std::optional<LogGroup> AIProcessor::_next_waiting_group(std::string from, const std::string& boundary) {
    while (true) {
        const std::vector<SpeechRecord> oldest = database.get_logs_from_time_range(from, boundary, true, 1);
        if (oldest.empty())
            return std::nullopt;
        const std::string& stamp = oldest.front().timestamp;
        LocalDateTime reading;
        try {
            // The fraction of a second does not move an utterance into another interval.
            reading = parse_time_text(std::string_view(stamp).substr(0, 19));
        } catch (const std::invalid_argument&) {
            // A row no interval can hold (written by hand, say) must not hold up the ones after it.
            from = stamp + '\x01';
            continue;
        }
        const LocalDateTime end = _next_scheduled_after(reading);
        const LocalDateTime start = _get_previous_scheduled_time(time_text(end));
        std::vector<SpeechRecord> logs = _get_logs_in_interval(start, end);
        from = time_text(end);
        // Blank rows of older versions are never sent, so an interval of nothing else is no group.
        const bool any_text = std::any_of(logs.begin(), logs.end(),
                                          [](const SpeechRecord& log) { return !trim_ascii(log.speech_text).empty(); });
        if (any_text)
            return LogGroup{start, end, std::move(logs)};
    }
}

std::vector<LogGroup> AIProcessor::_group_logs_by_intervals(const std::string& scheduled_time_str, int max_groups) {
    const std::string boundary = time_text(_last_scheduled_at_or_before(parse_time_text(scheduled_time_str)));
    std::vector<LogGroup> groups;
    std::string from;
    while (static_cast<int>(groups.size()) < max_groups) {
        std::optional<LogGroup> group = _next_waiting_group(from, boundary);
        if (!group)
            break;
        from = time_text(group->end);
        groups.push_back(std::move(*group));
    }
    return groups;
}

void AIProcessor::ensure_scheduled_run_exists(const LocalDateTime& scheduled_time) {
    database.get_or_create_scheduled_run(time_text(scheduled_time));
}

int AIProcessor::process_logs_for_scheduled_time(const std::string& scheduled_time_str) {
    if (!is_available())
        return 0;
    // The missed-run pass and the scheduler can reach the same run together; the second to get here must see
    // what the first did.
    std::lock_guard lock(run_mutex);
    try {
        if (database.is_scheduled_run_processed(scheduled_time_str)) {
            _log("Scheduled run at " + scheduled_time_str + " was already processed");
            return 0;
        }
        // Every waiting group whose interval has ended, however old: a group whose earlier run failed, or that no
        // run covered, is not left behind. One more than a run may send tells whether any are left for later.
        std::vector<LogGroup> groups = _group_logs_by_intervals(scheduled_time_str, MAX_GROUPS_PER_RUN + 1);
        const bool more_waiting = groups.size() > static_cast<std::size_t>(MAX_GROUPS_PER_RUN);
        if (more_waiting)
            groups.pop_back();
        // Marking completed changes nothing without a row, and then the check above could not see this run.
        database.get_or_create_scheduled_run(scheduled_time_str);
        if (groups.empty()) {
            _log("No unprocessed logs found for scheduled run at " + scheduled_time_str);
            database.mark_scheduled_run_completed(scheduled_time_str, 0);
            return 0;
        }

        int count = 0;
        std::size_t logs_fetched = 0;
        for (std::size_t index = 0; index < groups.size(); ++index) {
            const LogGroup& group = groups[index];
            const std::string interval = time_text(group.start) + " to " + time_text(group.end);
            _log("Processing " + std::to_string(group.logs.size()) + " logs from interval: " + interval);
            logs_fetched += group.logs.size();
            const GroupOutcome outcome = _process_group(group.logs, group.start, group.end);
            // A run cut short by stopping was not really tried; it stays open and is made up later.
            if (_stopping())
                return count + (outcome.processed ? 1 : 0);
            if (outcome.processed) {
                ++count;
                continue;
            }
            const std::size_t set_aside = _count_refusals(outcome.refused);
            if (outcome.other_failures > 0 || set_aside < outcome.refused.size())
                _log("Interval " + interval + " stays waiting and is retried at the next run: " + outcome.error);
            if (outcome.service_unavailable && index + 1 < groups.size()) {
                _log("The AI service cannot be used now; " + std::to_string(groups.size() - index - 1) +
                     " more interval(s) wait for the next run");
                break;
            }
        }
        if (more_waiting)
            _log("More unprocessed intervals wait for the next run");

        database.mark_scheduled_run_completed(scheduled_time_str, static_cast<std::int64_t>(logs_fetched));
        if (count > 0)
            _log("Successfully processed " + std::to_string(count) + " interval(s) for scheduled run at " +
                 scheduled_time_str);
        else
            _log("No intervals processed for scheduled run at " + scheduled_time_str);
        return count;
    } catch (...) {
        _report_failure("Error processing logs for scheduled time " + scheduled_time_str + ": " +
                        exception_message(std::current_exception()));
        return 0;
    }
}

int AIProcessor::check_and_process_missed_runs() {
    if (!is_available())
        return 0;
    missed_run_pass_active = true;
    struct PassEnd {
        std::atomic<bool>& active;
        ~PassEnd() { active = false; }
    } pass_end{missed_run_pass_active};

    _log(RULE);
    _log("Checking for missed scheduled AI processing runs...");
    _log(RULE);

    const LocalDateTime now = to_local(clock.now());
    for (const auto& [hour, minute] : scheduled_times) {
        const LocalDateTime today{now.date, hour, minute, 0};
        if (today <= now)
            database.get_or_create_scheduled_run(time_text(today));
    }

    // Only utterances whose interval has ended wait for a run; those of the interval still going on are the next
    // scheduled run's.
    const std::string ended_by = time_text(_last_scheduled_at_or_before(now));
    const std::vector<ScheduledRun> missed = database.get_unprocessed_scheduled_runs();
    const bool logs_waiting = _next_waiting_group({}, ended_by).has_value();
    if (missed.empty() && !logs_waiting) {
        _log("No missed scheduled runs found and no unprocessed logs");
        _log(RULE);
        return 0;
    }
    if (!missed.empty())
        _log("Found " + std::to_string(missed.size()) + " missed scheduled run(s)");
    if (logs_waiting)
        _log("Found unprocessed logs that need to be processed");
    _log("");

    int processed_count = 0;
    for (const ScheduledRun& run : missed) {
        if (_stopping())
            return processed_count;
        _log("Processing missed run scheduled for " + run.scheduled_time + "...");
        if (process_logs_for_scheduled_time(run.scheduled_time) > 0)
            ++processed_count;
    }

    // Every missed run has already sent whatever waited; a catch-up run is only needed when there was none.
    if (missed.empty() && !_stopping()) {
        _log("");
        _log("Processing remaining unprocessed logs...");
        const std::string catch_up = time_text(now);
        database.get_or_create_scheduled_run(catch_up);
        process_logs_for_scheduled_time(catch_up);
        ++processed_count;
    }

    _log("");
    _log("Completed processing " + std::to_string(processed_count) + " missed scheduled run(s)");
    _log(RULE);
    return processed_count;
}

void AIProcessor::_make_up_open_runs() {
    // The start-up pass is making up the same runs; the next iteration sees whatever it left.
    if (missed_run_pass_active)
        return;
    for (const ScheduledRun& run : database.get_unprocessed_scheduled_runs()) {
        if (!scheduler_running_flag || _stopping())
            return;
        _log("Processing missed run scheduled for " + run.scheduled_time + "...");
        process_logs_for_scheduled_time(run.scheduled_time);
    }
}

void AIProcessor::start_missed_run_check() {
    if (!is_available())
        return;
    std::lock_guard lock(thread_mutex);
    if (missed_run_thread.joinable() || shutting_down)
        return;
    // Set before the thread starts, so that a scheduler started right after leaves the missed runs to the pass.
    missed_run_pass_active = true;
    missed_run_thread = std::thread([this] {
        try {
            check_and_process_missed_runs();
        } catch (...) {
            _log("Error checking missed runs: " + exception_message(std::current_exception()));
        }
    });
}

void AIProcessor::start_scheduler() {
    if (!is_available() || scheduler_running_flag)
        return;
    std::lock_guard lock(thread_mutex);
    if (shutting_down)
        return;
    // A thread from an earlier start has seen its flag cleared and is on its way out.
    if (scheduler_thread.joinable())
        scheduler_thread.join();
    if (requests_cancelled.exchange(false))
        client->resume();
    scheduler_running_flag = true;
    scheduler_loop_active_flag = true;
    scheduler_thread = std::thread([this] { _scheduler_loop(); });
    _log("AI processing scheduler started");
}

void AIProcessor::stop_scheduler() {
    if (!scheduler_running_flag.exchange(false))
        return;
    {
        // Taking the lock orders the flag before the sleeper's check, so the wake-up cannot be missed.
        std::lock_guard lock(wake_mutex);
    }
    wake.notify_all();
    // A request can take minutes; quitting must not wait for it.
    requests_cancelled = true;
    client->cancel();
    _log("AI processing scheduler stopped");
}

bool AIProcessor::_sleep_step(Seconds step) {
    if (parts.wait_step) {
        parts.wait_step(step);
    } else {
        std::unique_lock lock(wake_mutex);
        wake.wait_for(lock, step, [this] { return !scheduler_running_flag || shutting_down; });
    }
    return scheduler_running_flag && !shutting_down;
}

void AIProcessor::_scheduler_loop() {
    while (scheduler_running_flag && !shutting_down) {
        try {
            _scheduler_iteration();
        } catch (...) {
            _report_failure("Error in scheduler loop: " + exception_message(std::current_exception()));
            _sleep_step(ERROR_PAUSE);
        }
    }
    scheduler_loop_active_flag = false;
}

void AIProcessor::_scheduler_iteration() {
    // Due checks compare instants, not clock fields, so that a run whose time the clock skips on the day daylight
    // saving time starts (00:00 in some zones) is still found just after the jump.
    const auto due_run = [this](system_clock::time_point now, system_clock::duration window) {
        const LocalDateTime today = to_local(now);
        for (const auto& [hour, minute] : scheduled_times) {
            const LocalDateTime candidate{today.date, hour, minute, 0};
            const system_clock::time_point at = to_instant(candidate);
            if (now >= at && now < at + window)
                return std::optional<LocalDateTime>(candidate);
        }
        return std::optional<LocalDateTime>();
    };

    if (const auto due = due_run(clock.now(), START_WINDOW)) {
        const std::string text = time_text(*due);
        if (!database.is_scheduled_run_processed(text)) {
            _log("Current time matches scheduled time: " + text);
            _log("Starting scheduled AI processing - processing ALL unprocessed logs...");
            process_logs_for_scheduled_time(text);
        }
    }

    // Runs whose time went by unseen, because the computer slept through them, are made up on waking rather than
    // at the next start of the program.
    _make_up_open_runs();

    const LocalDateTime next_time = get_next_scheduled_time();
    ensure_scheduled_run_exists(next_time);
    const system_clock::time_point next_instant = to_instant(next_time);

    double remaining = seconds_until(next_instant, clock.now());
    if (remaining > 0) {
        const std::string next_time_str = time_text(next_time);
        if (remaining < 3600)
            _log("Next AI processing scheduled for " + next_time_str + " (in " +
                 std::to_string(static_cast<long long>(remaining / 60)) + " minutes)");
        else
            _log("Next AI processing scheduled for " + next_time_str + " (in " + one_decimal(remaining / 3600) +
                 " hours)");
        double step = remaining < 300 ? 10 : remaining < 3600 ? 30 : 60;
        while (remaining > 0 && scheduler_running_flag) {
            if (!_sleep_step(Seconds(std::min(step, remaining))))
                break;
            remaining = seconds_until(next_instant, clock.now());
            if (remaining < 300 && step > 10)
                step = 10;
            else if (remaining < 3600 && step > 30)
                step = 30;
        }
    } else if (!_sleep_step(Seconds(1))) {
        // Only a clock reading shown twice can put the next run's first showing behind us; waiting a second at
        // a time until the clock has moved past it keeps the loop from spinning.
        return;
    }

    if (!scheduler_running_flag)
        return;

    if (const auto due = due_run(clock.now(), WAKE_WINDOW)) {
        const std::string text = time_text(*due);
        if (!database.is_scheduled_run_processed(text)) {
            _log("Starting scheduled AI processing at " + text + " - processing ALL unprocessed logs...");
            process_logs_for_scheduled_time(text);
        }
    }
}

ScheduleInfo AIProcessor::get_schedule_info() const {
    const system_clock::time_point now = clock.now();
    const LocalDateTime next_time = _next_scheduled_after(to_local(now));
    ScheduleInfo info;
    info.current_time = time_text(to_local(now));
    info.next_run_time_display = long_date_text(next_time);
    info.hours_until_next = seconds_until(to_instant(next_time), now) / 3600.0;
    for (const auto& [hour, minute] : scheduled_times)
        info.all_scheduled_times.push_back(clock_text_12h(hour, minute));
    return info;
}

void AIProcessor::log_schedule_info() {
    if (!is_available())
        return;
    const ScheduleInfo info = get_schedule_info();
    _log(RULE);
    _log("AI Processing Schedule");
    _log(RULE);
    _log("Current time: " + info.current_time);
    _log("");
    _log("Scheduled run times (daily):");
    for (std::size_t i = 0; i < info.all_scheduled_times.size(); ++i)
        _log("  " + std::to_string(i + 1) + ". " + info.all_scheduled_times[i]);
    _log("");
    _log("Next scheduled run: " + info.next_run_time_display);
    // Whole hours and whole minutes, each cut rather than rounded.
    const auto total_seconds = static_cast<long long>(std::floor(info.hours_until_next * 3600.0 + 1e-6));
    const long long hours = total_seconds / 3600;
    const long long minutes = (total_seconds % 3600) / 60;
    if (hours > 0)
        _log("Time until next run: " + std::to_string(hours) + " hour(s) and " + std::to_string(minutes) +
             " minute(s)");
    else
        _log("Time until next run: " + std::to_string(minutes) + " minute(s)");
    _log(RULE);
}

} // namespace ozmi
