// What one processing run costs on our side for a large group: the user message out, the reply in. The request
// itself is the service's time; these figures show that ours stays small next to it.

#include "ai/ai_processor.h"
#include "ai/prompt_builder.h"
#include "ai/reply_parser.h"
#include "base/config.h"
#include "base/logger.h"

#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int GROUP_SIZE = 2000;

std::vector<ozmi::SpeechRecord> large_group() {
    std::vector<ozmi::SpeechRecord> logs;
    logs.reserve(GROUP_SIZE);
    for (int i = 0; i < GROUP_SIZE; ++i) {
        char timestamp[40];
        std::snprintf(timestamp, sizeof timestamp, "2025-03-04 %02d:%02d:%02d.%06d", 9 + i / 1200, (i / 20) % 60,
                      (i * 3) % 60, i * 37 % 1000000);
        // Dictation as it arrives: a sentence or two, now and then a character outside ASCII.
        logs.push_back(
            {i + 1,
             "Remind me to send the caf\xC3\xA9 budget to Zo\xC3\xAB before Friday and book the room number " +
                 std::to_string(i),
             i % 3 == 0 ? "" : "Slack, Google Chrome, Visual Studio Code", timestamp});
    }
    return logs;
}

// A reply as long as a model writes for such a group: a hundred topics, five items each, fenced, with prose.
std::string large_reply() {
    std::string reply = "Here is the summary you asked for.\n```json\n[\n";
    for (int t = 0; t < 100; ++t) {
        if (t > 0)
            reply += ",\n";
        reply +=
            R"({"topic_title": "Topic )" + std::to_string(t) +
            R"(", "summary": "A summary of two or three sentences about what was said on this topic, with names and figures.", "primary_app_context": "Slack", "activity_type": "planning", "action_items": [)";
        for (int a = 0; a < 5; ++a) {
            if (a > 0)
                reply += ", ";
            reply += R"({"task": "Follow up on item )" + std::to_string(a) +
                     R"( with the team", "assignee_context": "Me", "priority": "high", "due_date": "Friday"})";
        }
        reply += "]}";
    }
    reply += "\n]\n```\nLet me know if you need anything else.";
    return reply;
}

void BM_BuildUserMessage2000(benchmark::State& state) {
    const auto logs = large_group();
    const ozmi::LocalDateTime start{{}, 9, 0, 0};
    const ozmi::LocalDateTime end{{}, 12, 0, 0};
    for (auto _ : state) {
        std::string message =
            ozmi::build_user_message(ozmi::build_utterance_list(logs), ozmi::build_interval_text(start, end));
        benchmark::DoNotOptimize(message);
    }
    state.counters["utterances"] = GROUP_SIZE;
}
BENCHMARK(BM_BuildUserMessage2000)->Unit(benchmark::kMillisecond);

void BM_ParseReply2000(benchmark::State& state) {
    const std::string reply = large_reply();
    for (auto _ : state) {
        nlohmann::json replies = ozmi::parse_reply_list(ozmi::clean_reply(reply));
        benchmark::DoNotOptimize(replies);
    }
    state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_ParseReply2000)->Unit(benchmark::kMillisecond);

// A clock fixed in the middle of an interval, so that the scheduler is asleep in a long step when it is stopped.
class FixedClock final : public ozmi::Clock {
public:
    FixedClock()
        : when_(ozmi::to_instant(ozmi::LocalDateTime{
              std::chrono::year_month_day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{4}}, 12, 10,
              0})) {}
    std::chrono::system_clock::time_point now() const override { return when_; }

private:
    std::chrono::system_clock::time_point when_;
};

// From stop_scheduler to the end of the scheduler's loop, with the thread inside a sixty-second sleep step.
void BM_StopSchedulerToLoopEnd(benchmark::State& state) {
    namespace fs = std::filesystem;
    std::string pattern = (fs::temp_directory_path() / "ozmi-ai-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    const fs::path folder = pattern;
    ozmi::LogPlacement placement = ozmi::LogPlacement::current();
    placement.development_run = true;
    placement.source_folder = folder / "logs";
    ozmi::initialize_logging("ai_bench_log.txt", placement);
    ozmi::Settings settings;
    settings.api_key = "bench-key";
    // Nothing is due at the fixed time, so no request is ever made.
    settings.openai_base_url = "http://127.0.0.1:9/v1";
    ozmi::config().set_settings(settings);
    const FixedClock clock;
    ozmi::Database database((folder / "ozmi.db").string(), clock);

    for (auto _ : state) {
        std::atomic<bool> asleep{false};
        ozmi::AIProcessor processor(
            database, [&](const std::string& message) { asleep = asleep || message.starts_with("Next AI processing"); },
            clock);
        processor.start_scheduler();
        while (!asleep)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto started = std::chrono::steady_clock::now();
        processor.stop_scheduler();
        while (processor.scheduler_loop_active())
            std::this_thread::yield();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}
BENCHMARK(BM_StopSchedulerToLoopEnd)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

} // namespace

BENCHMARK_MAIN();
