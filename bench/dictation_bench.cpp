// Figures for the time between a recognised utterance and its first keystroke, step by step. Run inside
// scripts/xsession: it opens 20 windows of its own under the session's window manager and lists them the way the
// engine does.

#include "app/session_backends.h"
#include "dictation/app_tracker.h"
#include "dictation/speech_recognizer.h"
#include "base/logger.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int WINDOW_COUNT = 20;

// Twenty ordinary application windows, framed by the window manager, for as long as the process runs.
class Windows {
public:
    Windows() : connection_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(connection_))
            return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        auto* reply = xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, 11, "_NET_WM_PID"), nullptr);
        const xcb_atom_t pid_atom = reply->atom;
        std::free(reply);
        const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
        for (int i = 0; i < WINDOW_COUNT; ++i) {
            const xcb_window_t window = xcb_generate_id(connection_);
            const std::uint32_t background = screen->white_pixel;
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root,
                              static_cast<std::int16_t>(30 * i), static_cast<std::int16_t>(20 * i), 300, 200, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &background);
            const std::string wm_class = "bench-app-" + std::to_string(i % 7) + '\0' + "BenchApp" + '\0';
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(wm_class.size()), wm_class.data());
            xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, pid_atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
            xcb_map_window(connection_, window);
        }
        xcb_flush(connection_);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~Windows() { xcb_disconnect(connection_); }
    bool ok() const { return !xcb_connection_has_error(connection_); }

private:
    xcb_connection_t* connection_;
};

Windows& windows() {
    static Windows instance;
    return instance;
}

fs::path scratch_folder() {
    static const fs::path folder = [] {
        std::string pattern = (fs::temp_directory_path() / "ozmi-bench-XXXXXX").string();
        return fs::path(mkdtemp(pattern.data()));
    }();
    return folder;
}

void log_into_scratch() {
    static const bool done = [] {
        ozmi::LogPlacement placement = ozmi::LogPlacement::current();
        placement.development_run = true;
        placement.source_folder = scratch_folder();
        ozmi::initialize_logging("app_log.txt", placement);
        return true;
    }();
    (void)done;
}

// The median and the 90th percentile of the single calls, in milliseconds, beside Google Benchmark's mean.
class CallTimes {
public:
    void add(Clock::duration took) { times_.push_back(std::chrono::duration<double, std::milli>(took).count()); }
    // Counters named {prefix}_median_ms and {prefix}_p90_ms, or without a prefix.
    void report(benchmark::State& state, const std::string& prefix = "") {
        if (times_.empty())
            return;
        std::sort(times_.begin(), times_.end());
        const std::string lead = prefix.empty() ? "" : prefix + "_";
        state.counters[lead + "median_ms"] = times_[times_.size() / 2];
        state.counters[lead + "p90_ms"] = times_[times_.size() * 9 / 10];
    }

private:
    std::vector<double> times_;
};

// A process table that cannot be read, so that the application list is empty at once.
class NoProcesses : public ozmi::ProcessTable {
public:
    bool available() const override { return false; }
    void for_each_process(const std::function<void(const ozmi::ProcessEntry&)>&) const override {}
    std::optional<std::string> process_name(int) const override { return std::nullopt; }
};

void track(benchmark::State& state, const std::shared_ptr<ozmi::LinuxWindowSource>& source) {
    log_into_scratch();
    if (!windows().ok()) {
        state.SkipWithError("no X display: run inside scripts/xsession");
        return;
    }
    ozmi::AppTracker tracker(ozmi::OsFamily::Linux,
                             {&ozmi::system_process_table(), &ozmi::system_tool_runner(), source, nullptr});
    std::size_t names = 0;
    CallTimes times;
    for (auto _ : state) {
        const auto started = Clock::now();
        names = tracker.get_all_open_applications().size();
        times.add(Clock::now() - started);
    }
    times.report(state);
    state.counters["names"] = static_cast<double>(names);
}

// The list the engine uses: the window tree kept current from the server's events, one round trip a question.
void BM_get_all_open_applications(benchmark::State& state) {
    track(state, ozmi::make_x11_window_source(ozmi::system_tool_runner()));
}

// The same list read afresh from the server at every question, as the watched one is held to.
void BM_get_all_open_applications_by_scan(benchmark::State& state) {
    track(state, ozmi::make_x11_scan_window_source(ozmi::system_tool_runner()));
}

// The same list through xdotool and wmctrl, for comparison: one process start per window.
void BM_get_all_open_applications_by_tools(benchmark::State& state) {
    track(state, ozmi::make_tool_window_source(ozmi::system_tool_runner()));
}

class NoSpeech : public ozmi::speech::SpeechService {
public:
    std::unique_ptr<ozmi::speech::Recognizer> create_recognizer(const ozmi::speech::SpeechConfig&) override {
        class Idle : public ozmi::speech::Recognizer {
        public:
            void on_recognized(Handler) override {}
            void on_canceled(Handler) override {}
            void start_continuous_recognition() override {}
            void stop_continuous_recognition() override {}
        };
        return std::make_unique<Idle>();
    }
    std::unique_ptr<ozmi::speech::Synthesizer> create_synthesizer(const ozmi::speech::SpeechConfig&) override {
        throw ozmi::speech::SpeechError("no speaker here");
    }
};

// Notes when the first key of an utterance would have been pressed.
class FirstKey : public ozmi::InputSynthesizer {
public:
    void press_key(std::string_view) override { mark(); }
    void key_combination(const std::vector<std::string>&) override { mark(); }
    void type_typeable_text(std::u32string_view) override { mark(); }
    void scroll_wheel(int) override { mark(); }
    std::vector<std::string> held_modifiers() override { return {}; }
    std::optional<Clock::time_point> first;

private:
    void mark() {
        if (!first)
            first = Clock::now();
    }
};

// handle_result from its start to the first synthesized key, and each step on the way: the command check, the
// application list, the store (a committed transaction), the counters, and from there to the first key.
void BM_handle_result_to_first_key(benchmark::State& state) {
    log_into_scratch();
    if (!windows().ok()) {
        state.SkipWithError("no X display: run inside scripts/xsession");
        return;
    }
    NoSpeech speech;
    FirstKey input;
    ozmi::Database database((scratch_folder() / "ozmi.db").string());
    const std::unique_ptr<ozmi::Clipboard> clipboard = ozmi::make_session_clipboard(ozmi::system_tool_runner());
    const NoProcesses no_processes;
    ozmi::SpeechRecognizer::Parts parts;
    parts.speech_service = &speech;
    parts.database = &database;
    parts.speech_config.subscription_key = "bench-key";
    parts.input = &input;
    parts.clipboard = clipboard.get();
    // Without the application list, to show its share; with it, the program's own.
    if (state.range(0) == 0)
        parts.app_tracker = std::make_unique<ozmi::AppTracker>(
            ozmi::OsFamily::Linux,
            ozmi::AppTracker::Parts{&no_processes, &ozmi::system_tool_runner(), ozmi::make_empty_window_source(),
                                    nullptr});
    else
        parts.app_tracker = ozmi::make_session_app_tracker();
    using Step = ozmi::SpeechRecognizer::UtteranceStep;
    std::vector<std::pair<Step, Clock::time_point>> steps;
    parts.step_done = [&steps](Step step) { steps.emplace_back(step, Clock::now()); };
    ozmi::SpeechRecognizer engine([](const std::string&) {}, std::move(parts));
    engine.writing_enabled = true;
    engine.start();
    const ozmi::speech::RecognitionResult utterance{
        ozmi::speech::ResultReason::RecognizedSpeech, "Dictation benchmark", {}};
    CallTimes times;
    const char* const step_names[] = {"command", "applications", "save", "count"};
    CallTimes step_times[std::size(step_names) + 1];
    for (auto _ : state) {
        input.first.reset();
        steps.clear();
        const auto started = Clock::now();
        engine.handle_result(utterance);
        if (!input.first || steps.size() != std::size(step_names)) {
            state.SkipWithError("nothing was typed");
            break;
        }
        times.add(*input.first - started);
        auto previous = started;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            step_times[i].add(steps[i].second - previous);
            previous = steps[i].second;
        }
        step_times[steps.size()].add(*input.first - previous);
        state.SetIterationTime(std::chrono::duration<double>(*input.first - started).count());
    }
    times.report(state);
    for (std::size_t i = 0; i <= std::size(step_names); ++i)
        step_times[i].report(state, i < std::size(step_names) ? step_names[i] : "to_key");
    engine.stop();
}

// The store's share of the pipeline: one utterance saved with the names of ten applications.
void BM_save_speech(benchmark::State& state) {
    log_into_scratch();
    ozmi::Database database((scratch_folder() / "store.db").string());
    const std::vector<std::string> names(10, "bench-app");
    CallTimes times;
    for (auto _ : state) {
        const auto started = Clock::now();
        database.save_speech("Dictation benchmark", names);
        times.add(Clock::now() - started);
    }
    times.report(state);
}

} // namespace

BENCHMARK(BM_save_speech)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_all_open_applications)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_all_open_applications_by_scan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_all_open_applications_by_tools)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_handle_result_to_first_key)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
