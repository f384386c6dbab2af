// The application list's figures under Wine: twenty visible windows of other programs, listed the way the engine
// lists them at every utterance. Prints the median and the 90th percentile in milliseconds; not a test, since
// speed is never asserted. scripts/windows-check runs it with OZMI_WINDOWS_FIGURES=1.

#include "dictation/app_tracker.h"
#include "target_process.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CALLS = 200;

void report(const char* figure, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < CALLS; ++i) {
        const auto started = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("| %s | %.3f ms | %.3f ms | %d |\n", figure, times[times.size() / 2], times[times.size() * 9 / 10],
                CALLS);
}

} // namespace

int main() {
    using namespace ozmi;
    // Four programs of five windows each.
    std::vector<std::unique_ptr<test::TargetProcess>> programs;
    for (const wchar_t* name : {L"editor.exe", L"browser.exe", L"mailer.exe", L"player.exe"})
        programs.push_back(std::make_unique<test::TargetProcess>(std::vector<std::wstring>{L"windows", L"5", L"Other"},
                                                                 test::target_copy(name)));
    for (auto& program : programs) {
        if (program->read_line() != "ready") {
            std::fprintf(stderr, "a window program did not start\n");
            return 1;
        }
    }
    const auto windows = make_win32_window_source();
    if (!windows) {
        std::fprintf(stderr, "no window functions\n");
        return 1;
    }
    AppTracker tracker(OsFamily::Windows, {&system_process_table(), &system_tool_runner(), nullptr, windows});
    std::size_t names = 0;
    std::printf("| Figure (20 windows of 4 other programs) | Median | 90th percentile | Calls |\n|---|---|---|---|\n");
    report("visible top-level windows' processes (EnumWindows)", [&] { windows->visible_window_pids(); });
    report("`get_all_open_applications`", [&] { names = tracker.get_all_open_applications().size(); });
    std::printf("(%zu names)\n", names);
    return 0;
}
