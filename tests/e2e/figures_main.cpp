// Measures the real program on the desktop of scripts/xsession, the way the end-to-end suite runs it, and prints
// the figures as a Markdown table: median and 95th percentile over several runs. bench/measure_e2e.sh builds
// and runs it.
//
// usage: ozmi_e2e_figures [--runs N] [--idle SECONDS] [--only GROUP]

#include "e2e_support.h"
#include "base/settings.h"
#include "fakes/fake_transcription_server.h"
#include "speech/test_audio.h"
#include "platform/wayland_targets.h"
#include "support/cpu_load.h"
#include "support/xcb_atom.h"

#include <QCoreApplication>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>
#include <utility>
#include <xcb/xcb.h>
// Last: it brings Xlib, whose macros would break the toolkit's headers.
#include "support/xcb_mapping_watch.h"

namespace ozmi::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // Nearest rank: the smallest value with at least p of the values at or below it.
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::max<std::size_t>(rank, 1) - 1];
}

struct Row {
    std::string figure;
    std::string target;
    std::vector<double> values;
    std::string unit;
    std::string note;
};

std::string format(double value) {
    char text[32];
    std::snprintf(text, sizeof text, value >= 100 ? "%.0f" : value >= 10 ? "%.1f" : "%.2f", value);
    return text;
}

void print_table(const std::vector<Row>& rows) {
    std::cout << "| Figure | Target | Median | 95th percentile | Samples | Note |\n"
                 "|---|---|---|---|---|---|\n";
    for (const Row& row : rows)
        std::cout << "| " << row.figure << " | " << row.target << " | " << format(percentile(row.values, 0.5)) << " "
                  << row.unit << " | " << format(percentile(row.values, 0.95)) << " " << row.unit << " | "
                  << row.values.size() << " | " << row.note << " |\n";
    std::cout.flush();
}

// The X server's own view: whether a top-level window of a process is viewable. Asked straight over
// one connection, so that a poll costs a round trip rather than a tool's start.
class WindowWatch {
public:
    WindowWatch() : connection_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        client_list_ = atom("_NET_CLIENT_LIST");
        pid_atom_ = atom("_NET_WM_PID");
    }
    ~WindowWatch() { xcb_disconnect(connection_); }

    bool main_window_shown(int pid) { return window_shown(pid, "Parlix"); }

    // Whether a top-level window of {pid} titled {title} is viewable.
    bool window_shown(int pid, const std::string& title) {
        auto* list = xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, 4096), nullptr);
        if (list == nullptr)
            return false;
        const auto* windows = static_cast<const xcb_window_t*>(xcb_get_property_value(list));
        const int count = xcb_get_property_value_length(list) / 4;
        bool shown = false;
        for (int i = 0; i < count && !shown; ++i) {
            auto* owner = xcb_get_property_reply(
                connection_, xcb_get_property(connection_, 0, windows[i], pid_atom_, XCB_ATOM_CARDINAL, 0, 1),
                nullptr);
            const bool ours = owner != nullptr && xcb_get_property_value_length(owner) == 4 &&
                              *static_cast<const std::uint32_t*>(xcb_get_property_value(owner)) ==
                                  static_cast<std::uint32_t>(pid);
            std::free(owner);
            if (!ours)
                continue;
            auto* name = xcb_get_property_reply(
                connection_,
                xcb_get_property(connection_, 0, windows[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64),
                nullptr);
            const bool titled = name != nullptr &&
                                std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                            static_cast<std::size_t>(xcb_get_property_value_length(name))) ==
                                    title;
            std::free(name);
            auto* attributes = xcb_get_window_attributes_reply(
                connection_, xcb_get_window_attributes(connection_, windows[i]), nullptr);
            shown = titled && attributes != nullptr && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attributes);
        }
        std::free(list);
        return shown;
    }

private:
    xcb_atom_t atom(const char* name) { return test::intern_atom(connection_, name); }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_atom_t client_list_ = 0;
    xcb_atom_t pid_atom_ = 0;
};

Environment program_environment(const OzmiProgram& program, const CloudFakes& fakes) {
    return merged(program.base_environment(), fakes.environment());
}

// Process start to the main window viewable, over {runs} starts; each run quits by SIGTERM.
Row measure_start(const fs::path& folder, int runs) {
    Row row{"process start → main window shown", "≤ 400 ms", {}, "ms", ""};
    CloudFakes fakes;
    OzmiProgram program(folder);
    WindowWatch watch;
    test::ProcessOptions options;
    options.working_directory = program.work;
    options.environment = program_environment(program, fakes);
    options.timeout = std::chrono::hours(1);
    for (int run = 0; run < runs;) {
        wait_for_guard_port();
        const auto started = Clock::now();
        const auto launched = launch(program.executable, options);
        test::ChildProcess& child = *launched;
        bool shown = false;
        while (!shown && Clock::now() - started < 20s) {
            shown = watch.main_window_shown(child.pid());
            if (!shown)
                std::this_thread::sleep_for(1ms);
        }
        const auto seen = Clock::now();
        child.send_signal(SIGTERM);
        const auto result = child.wait(20s);
        // A start that found the guard port taken by another program on the machine does not count.
        if (result.out.find("Application is already running.") != std::string::npos)
            continue;
        if (shown) {
            row.values.push_back(ms_between(started, seen));
            // Which starts miss tells more than the percentile does.
            if (row.values.back() > 400)
                std::cerr << "start " << run + 1 << " of " << runs << " took " << row.values.back() << " ms"
                          << std::endl;
        }
        ++run;
    }
    return row;
}

std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Characters a second from the first character's arrival to the last's, the 0.05 s pause before each word after
// the first left out. The first character's own typing is before the clock starts.
double typing_rate(const std::string& sentence, Clock::time_point first, Clock::time_point last) {
    const auto count = words(sentence).size();
    const double seconds = ms_between(first, last) / 1000.0 - 0.05 * double(count - 1);
    return static_cast<double>(code_points(sentence) - 1) / seconds;
}

// From the start of a small X client (an xterm) to its window viewable under the window manager, which
// stalls while it grabs its keys again after keyboard-mapping changes.
double new_window_ms(WindowWatch& watch) {
    static int count = 0;
    const std::string title = "ozmi-new-window-" + std::to_string(++count);
    test::ProcessOptions options;
    options.args = {"-T", title, "-geometry", "20x2+0+0", "-e", "sleep", "30"};
    options.timeout = std::chrono::minutes(2);
    const auto started = Clock::now();
    test::ChildProcess child("/usr/bin/xterm", options);
    while (!watch.window_shown(child.pid(), title) && Clock::now() - started < 60s)
        std::this_thread::sleep_for(1ms);
    const double taken = ms_between(started, Clock::now());
    child.send_signal(SIGTERM);
    child.wait(20s);
    return taken;
}

// xdotool typing {text} into the focused xterm at {delay_ms} between keys: characters a second over the runs
// that arrived exactly, and the count of runs that did not.
Row xdotool_rate(const std::string& figure, const Xterm& xterm, const fs::path& typed, const std::string& text,
                 int delay_ms, int runs) {
    Row row{figure, "—", {}, "chars/s", ""};
    int lost = 0;
    for (int run = 0; run < runs; ++run) {
        const std::string expected = xterm.text() + text;
        const auto started = Clock::now();
        xdotool({"type", "--delay", std::to_string(delay_ms), "--", text});
        std::error_code error;
        while ((fs::file_size(typed, error) < expected.size() || error) && Clock::now() - started < 60s)
            std::this_thread::sleep_for(200us);
        const auto last = Clock::now();
        std::this_thread::sleep_for(300ms);
        if (xterm.text() != expected) {
            ++lost;
            // Whatever arrived stays, late characters included; the next run compares from there.
            std::this_thread::sleep_for(1s);
            continue;
        }
        row.values.push_back(static_cast<double>(code_points(text)) / (ms_between(started, last) / 1000.0));
    }
    row.note = std::to_string(code_points(text)) + " characters, delay " + std::to_string(delay_ms) +
               " ms; runs with characters lost or changed: " + std::to_string(lost) + " of " + std::to_string(runs);
    return row;
}

// The keyboard-mapping figures, with Ozmi listening and typing into the focused {xterm}: the mapping changes
// each utterance makes, the off-layout rate with every core busy, the time a new window takes to map right after
// a long off-layout dictation and on the settled desktop, and xdotool on the same texts. {dictate} sends a
// phrase and times it (empty when it did not arrive whole).
template <typename Dictate>
std::vector<Row> measure_keymap(const Xterm& xterm, const fs::path& typed, const std::string& ascii_text,
                                const std::string& other_text, double other_rate, int runs, Dictate& dictate) {
    Row changes{
        "keyboard-mapping changes per utterance (MappingNotify)", "≤ 1, 0 when every character has a key", {}, "", ""};
    Row busy{"typing speed, non-ASCII text, every core busy (pauses excluded)", "≥ 1,000 chars/s", {}, "chars/s", ""};
    Row settled{"a new window maps, settled desktop", "—", {}, "ms", ""};
    Row after{"a new window maps right after a 2,000-character non-ASCII dictation", "≤ 400 ms", {}, "ms", ""};
    test::MappingWatch watch;
    WindowWatch windows;
    int ascii_changes = 0, other_changes = 0, utterances = 0;
    const auto count = [&](const std::string& phrase, int& sum) {
        const auto timing = dictate(phrase);
        const int made = watch.changes();
        changes.values.push_back(made);
        // Which utterance made more than one tells more than the percentile does.
        if (made > 1)
            std::cerr << "utterance " << utterances + 1 << " (" << code_points(phrase) << " characters, "
                      << phrase.substr(0, 40) << "...) made " << made << " mapping changes" << std::endl;
        sum = std::max(sum, made);
        ++utterances;
        return timing;
    };
    // Characters that no phrase before has used, so that the first needs its one change.
    count("Ζεύς ψυχή ξένος φως", other_changes);
    for (int run = 0; run < runs; ++run) {
        count(ascii_text, ascii_changes);
        count(other_text, other_changes);
    }
    {
        const test::CpuLoad load;
        for (int run = 0; run < runs; ++run)
            if (const auto timing = count(other_text, other_changes))
                busy.values.push_back(typing_rate(timing->typed, timing->first, timing->last));
    }
    busy.note = "runs that arrived exactly: " + std::to_string(busy.values.size()) + " of " + std::to_string(runs);
    changes.note = "most in one utterance: " + std::to_string(ascii_changes) + " for ASCII, " +
                   std::to_string(other_changes) + " for non-ASCII; " + std::to_string(utterances) +
                   " utterances; one change is " + std::to_string(watch.events_per_change()) + " MappingNotify";

    std::this_thread::sleep_for(2s);
    for (int run = 0; run < runs; ++run)
        settled.values.push_back(new_window_ms(windows));
    std::string long_text = other_text;
    while (code_points(long_text) < 2000)
        long_text += " " + other_text;
    for (int run = 0; run < std::min(runs, 3); ++run) {
        if (dictate(long_text))
            after.values.push_back(new_window_ms(windows));
    }
    after.note = std::to_string(code_points(long_text)) + " characters a dictation";
    xterm.focus();

    Row xdo_other = xdotool_rate("xdotool, the same non-ASCII text, its default delay", xterm, typed, other_text, 12,
                                 std::min(runs, 3));
    Row xdo_fast =
        xdotool_rate("xdotool, the same non-ASCII text, no delay", xterm, typed, other_text, 0, std::min(runs, 3));
    Row xdo_ascii = xdotool_rate("xdotool, the same ASCII text, no delay", xterm, typed, ascii_text, 0, runs);
    // xdotool changes the mapping twice for every character it lacks a key for; the window manager's backlog
    // shows in the next window, and the desktop is given time to settle before the figures that follow.
    Row after_xdo{"a new window maps right after xdotool typed the non-ASCII text", "—", {}, "ms", ""};
    after_xdo.values.push_back(new_window_ms(windows));
    const auto settling = Clock::now();
    while (new_window_ms(windows) > 400 && Clock::now() - settling < 120s)
        std::this_thread::sleep_for(1s);
    after_xdo.note = "settled again after " + format(ms_between(settling, Clock::now()) / 1000.0) + " s";
    Row ratio{"Ozmi's non-ASCII rate to xdotool's exact rate, same run", "≥ 5 ×", {}, "×", ""};
    if (!xdo_other.values.empty())
        ratio.values.push_back(other_rate / percentile(xdo_other.values, 0.5));
    ratio.note = "medians; xdotool at its default delay";
    // Without a delay xdotool loses characters on a slow desktop; where its runs arrived exactly, they count too.
    Row ratio_fast{"Ozmi's non-ASCII rate to xdotool's without delay, same run", "≥ 5 ×", {}, "×", ""};
    if (!xdo_fast.values.empty())
        ratio_fast.values.push_back(other_rate / percentile(xdo_fast.values, 0.5));
    ratio_fast.note = "medians, over xdotool's exact runs only";
    return {changes, busy, settled, after, xdo_other, xdo_fast, xdo_ascii, ratio, ratio_fast, after_xdo};
}

// The windows open beside the xterm while dictating: each is one more window the application list must hold.
constexpr int OTHER_WINDOWS = 20;

// From the service's phrase to the first character in the xterm, with twenty other applications' windows open,
// then the typing speed of long phrases.
std::vector<Row> measure_dictation(const fs::path& folder, int runs) {
    Row latency{"`speech.phrase` frame → first character in the xterm, " + std::to_string(OTHER_WINDOWS) +
                    " other windows open",
                "≤ 8 ms", {}, "ms", ""};
    Row ascii{"typing speed, ASCII text (0.05 s word pauses excluded)", "—", {}, "chars/s", ""};
    Row other{"typing speed, non-ASCII text (0.05 s word pauses excluded)", "—", {}, "chars/s", ""};

    CloudFakes fakes;
    std::vector<std::unique_ptr<test::ChildProcess>> others;
    for (int i = 0; i < OTHER_WINDOWS; ++i) {
        test::ProcessOptions options;
        options.args = {"-T", "other-" + std::to_string(i), "-geometry",
                        "40x5+" + std::to_string(1000 + 40 * (i % 10)) + "+" + std::to_string(400 + 30 * i), "-e",
                        "sleep", "3600"};
        options.timeout = std::chrono::hours(1);
        others.push_back(std::make_unique<test::ChildProcess>("/usr/bin/xterm", options));
    }
    test::wait_until(
        [&] {
            return words(xdotool({"search", "--onlyvisible", "--name", "^other-"})).size() >=
                   static_cast<std::size_t>(OTHER_WINDOWS);
        },
        30s);
    Xterm xterm(folder);
    xterm.focus();
    Microphone microphone;
    OzmiProgram program(folder);
    if (!program.start(program_environment(program, fakes))) {
        std::cerr << "the program did not start:\n" << program.log() << std::endl;
        return {latency, ascii, other};
    }
    xdotool({"key", "ctrl+alt+s"});
    program.wait_for_log("Ready to recognize speech", 20s);
    std::this_thread::sleep_for(500ms);

    const fs::path typed = folder / "xterm.txt";
    const auto size_now = [&] {
        std::error_code error;
        const auto size = fs::file_size(typed, error);
        return error ? std::uintmax_t{0} : size;
    };
    // Sends {phrase}, and returns the moments of the frame, the first character and the last, and what was typed;
    // empty when it did not arrive whole. Every utterance after the first follows the one before it in the same
    // window, so it starts with the space that parts two sentences.
    struct Timing {
        Clock::time_point sent, first, last;
        std::string typed;
    };
    bool follows = false;
    const auto dictate = [&](const std::string& phrase) -> std::optional<Timing> {
        const std::string before = xterm.text();
        Timing timing;
        timing.typed = (std::exchange(follows, true) ? " " : "") + phrase;
        const std::string expected = before + timing.typed;
        timing.sent = fakes.speech.send_phrase_now(phrase);
        const auto start_size = before.size();
        while (size_now() <= start_size && Clock::now() - timing.sent < 20s)
            std::this_thread::sleep_for(200us);
        timing.first = Clock::now();
        while (size_now() < expected.size() && Clock::now() - timing.sent < 60s)
            std::this_thread::sleep_for(200us);
        timing.last = Clock::now();
        // Nothing may follow: let the xterm settle, then compare every byte.
        std::this_thread::sleep_for(300ms);
        if (const std::string arrived = xterm.text(); arrived != expected) {
            std::cerr << "lost or changed characters in: " << phrase << "\n  arrived:  "
                      << arrived.substr(std::min(before.size(), arrived.size())) << std::endl;
            const std::string log = program.log();
            std::cerr << "  end of the program's log:\n" << log.substr(log.size() > 1500 ? log.size() - 1500 : 0)
                      << std::endl;
            return std::nullopt;
        }
        return timing;
    };

    // At least 30 utterances, so that the median means something.
    for (int i = 0; i < std::max(runs * 3, 30); ++i)
        if (const auto timing = dictate("w" + std::to_string(i)))
            latency.values.push_back(ms_between(timing->sent, timing->first));

    const auto speed_of = [&](Row& row, const std::string& sentence) {
        int lost = 0;
        for (int run = 0; run < runs; ++run) {
            const auto timing = dictate(sentence);
            if (!timing) {
                ++lost;
                continue;
            }
            row.values.push_back(typing_rate(timing->typed, timing->first, timing->last));
        }
        row.note = std::to_string(code_points(sentence)) + " characters, " + std::to_string(words(sentence).size()) +
                   " words a phrase; runs with characters lost: " + std::to_string(lost);
    };
    std::string ascii_text;
    std::string other_text;
    for (int i = 0; i < 5; ++i) {
        ascii_text += std::string(i ? " " : "") + "The quick brown fox jumps over the lazy dog, 12 times!";
        other_text += std::string(i ? " " : "") + "Grüße aus Köln — Привет мир Ωμέγα 日本語 ½ € 😀";
    }
    speed_of(ascii, ascii_text);
    speed_of(other, other_text);
    std::vector<Row> rows{latency, ascii, other};
    for (auto& row : measure_keymap(xterm, typed, ascii_text, other_text, percentile(other.values, 0.5), runs, dictate))
        rows.push_back(std::move(row));

    program.child().send_signal(SIGTERM);
    program.wait(20s);
    return rows;
}

// Says {phrase} into the microphone and waits for the xterm to show a new character: the milliseconds from the
// end of the speech (when the microphone's queue has gone into the pipe, to within its 20 ms steps) to that
// character; none when nothing came within {timeout}.
std::optional<double> end_of_speech_to_first_character(Microphone& microphone, const Xterm& xterm,
                                                       const QByteArray& phrase, std::chrono::milliseconds timeout) {
    const std::size_t before = xterm.text().size();
    microphone.say(phrase);
    while (!microphone.wait_until_said(0ms))
        std::this_thread::sleep_for(200us);
    const auto spoken_end = Clock::now();
    while (xterm.text().size() <= before && Clock::now() - spoken_end < timeout)
        std::this_thread::sleep_for(200us);
    if (xterm.text().size() <= before)
        return std::nullopt;
    return ms_between(spoken_end, Clock::now());
}

// The transcription engine: the end of a spoken phrase in the microphone to its first character in the xterm,
// against a stand-in service that answers every request in 200 ms.
Row measure_transcription(const fs::path& folder, int runs) {
    Row row{"transcription engine: end of speech → first character in the xterm, service answering in 200 ms", "—",
            {}, "ms", ""};
    const test::Samples spoken = test::spoken("Hello world.", folder);
    const test::Span span = test::loud_span(spoken);
    const QByteArray phrase = test::pcm_bytes(test::Samples(spoken.begin() + span.start, spoken.begin() + span.end));

    test::FakeTranscriptionServer service(API_KEY);
    const int count = std::max(runs, 10);
    std::vector<test::FakeTranscriptionServer::Answer> answers;
    for (int i = 0; i < count; ++i)
        answers.push_back({200, "w" + std::to_string(i), 200ms});
    service.script(answers);
    CloudFakes fakes;
    Xterm xterm(folder);
    xterm.focus();
    Microphone microphone;
    OzmiProgram program(folder);
    Environment environment = program_environment(program, fakes);
    environment["OZMI_SPEECH_KEY"] = std::nullopt;
    environment["OZMI_TRANSCRIPTION_URL"] = service.url();
    if (!program.start(environment)) {
        std::cerr << "the program did not start:\n" << program.log() << std::endl;
        return row;
    }
    xdotool({"key", "ctrl+alt+s"});
    program.wait_for_log("Ready to recognize speech", 20s);
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < count; ++i) {
        if (const auto took = end_of_speech_to_first_character(microphone, xterm, phrase, 20s))
            row.values.push_back(*took);
        // The next phrase starts on a settled line, well after this utterance's end.
        std::this_thread::sleep_for(1500ms);
    }
    row.note = "of which 700 ms is the quiet that ends an utterance; " + std::to_string(service.uploads().size()) +
               " requests for " + std::to_string(count) + " phrases";
    program.child().send_signal(SIGTERM);
    program.wait(20s);
    return row;
}

// Inside scripts/waylandsession: from the service's phrase to the first character in foot, typed through the
// compositor's virtual keyboard, the program's window on XWayland.
std::vector<Row> measure_wayland(const fs::path& folder, int runs) {
    Row latency{"`speech.phrase` frame → first character in foot, Sway, virtual keyboard", "—", {}, "ms", ""};
    CloudFakes fakes;
    test::FootTarget foot(folder);
    Microphone microphone;
    OzmiProgram program(folder);
    Environment environment = program_environment(program, fakes);
    environment["QT_QPA_PLATFORM"] = std::nullopt;
    if (!program.start(environment)) {
        std::cerr << "the program did not start:\n" << program.log() << std::endl;
        return {latency};
    }
    foot.focus();
    // X11 hotkeys do not fire while a Wayland window has the focus: the Start button starts listening.
    const Geometry main = window_geometry(program.visible_main_window());
    xdotool({"mousemove", std::to_string(main.x + 200), std::to_string(main.y + 28), "click", "1"});
    program.wait_for_log("Ready to recognize speech", 20s);
    std::this_thread::sleep_for(500ms);
    int lost = 0;
    // Each phrase after the first goes on as the next sentence, one space before it.
    std::string expected;
    for (int i = 0; i < std::max(runs * 3, 30); ++i) {
        const std::string phrase = "w" + std::to_string(i);
        const std::size_t before = foot.text().size();
        expected += (expected.empty() ? "" : " ") + phrase;
        const Clock::time_point sent = fakes.speech.send_phrase_now(phrase);
        while (foot.text().size() <= before && Clock::now() - sent < 20s)
            std::this_thread::sleep_for(200us);
        const Clock::time_point first = Clock::now();
        test::wait_until([&] { return foot.text().size() >= expected.size(); }, 20s);
        if (foot.text() != expected) {
            ++lost;
            expected = foot.text();
            continue;
        }
        latency.values.push_back(ms_between(sent, first));
    }
    latency.note = "phrases with characters lost or changed: " + std::to_string(lost);
    program.child().send_signal(SIGTERM);
    program.wait(20s);
    return {latency};
}

struct Usage {
    double cpu_seconds = 0;
    double rss_mb = 0;
};

Usage usage_of(int pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command name, which may hold blanks, start after its closing parenthesis.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value;)
        values.push_back(value);
    if (values.size() > 13)
        usage.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            usage.rss_mb = std::stod(line.substr(6)) / 1024.0;
    return usage;
}

// Resident memory and CPU share of one core over {seconds} idle, first not listening, then listening to a
// microphone that hears only silence; each period in slices of ten seconds.
std::vector<Row> measure_idle(const fs::path& folder, int seconds) {
    Row rss_idle{"resident memory after " + std::to_string(seconds) + " s idle, not listening", "≤ 80 MB", {}, "MB", ""};
    Row cpu_idle{"CPU, idle, not listening", "≤ 0.5 % of a core", {}, "%", ""};
    Row rss_silence{"resident memory after " + std::to_string(seconds) + " s listening to silence", "≤ 80 MB", {},
                    "MB", ""};
    Row cpu_silence{"CPU, listening to silence", "≤ 2 % of a core", {}, "%", ""};

    CloudFakes fakes;
    Microphone microphone;
    OzmiProgram program(folder);
    if (!program.start(program_environment(program, fakes)))
        return {rss_idle, cpu_idle, rss_silence, cpu_silence};
    const auto sample = [&](Row& rss, Row& cpu) {
        // Start-up work (the first analytics sends, the missed-run pass) is over after a few seconds.
        std::this_thread::sleep_for(5s);
        const int slices = std::max(1, seconds / 10);
        for (int slice = 0; slice < slices; ++slice) {
            const Usage before = usage_of(program.pid());
            const auto from = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(seconds) / slices);
            const Usage after = usage_of(program.pid());
            cpu.values.push_back(100.0 * (after.cpu_seconds - before.cpu_seconds) / (ms_between(from, Clock::now()) / 1000));
            rss.values.push_back(after.rss_mb);
        }
        rss.note = "sampled every " + std::to_string(seconds / slices) + " s";
        cpu.note = "per " + std::to_string(seconds / slices) + " s slice";
    };
    sample(rss_idle, cpu_idle);
    xdotool({"key", "ctrl+alt+s"});
    program.wait_for_log("Ready to recognize speech", 20s);
    sample(rss_silence, cpu_silence);
    program.child().send_signal(SIGTERM);
    program.wait(20s);
    return {rss_idle, cpu_idle, rss_silence, cpu_silence};
}

// The local engine as a user without a key has it: the real program, its own server and model (by the
// environment's OZMI_FIGURES_LOCAL_MODEL, else the default), fetched by name into the private home. The first
// start fetches the model; the figures after it are of a second start, as every later day's.
std::vector<Row> measure_local(const fs::path& folder, int runs, int seconds) {
    const char* chosen = std::getenv("OZMI_FIGURES_LOCAL_MODEL");
    const std::string model = chosen ? chosen : Settings{}.local_model;
    Row first_start{"local engine (" + model + "): process start → engine ready, first start, model fetched", "—", {},
                    "ms", ""};
    Row start{"local engine: process start → engine ready, model on disk", "—", {}, "ms", ""};
    Row latency{"local engine: end of speech → first character in the xterm", "—", {}, "ms", ""};
    Row rss{"local engine: resident memory of Ozmi and its server after " + std::to_string(seconds) +
                " s listening to silence",
            "—", {}, "MB", ""};
    Row cpu{"local engine: CPU of Ozmi and its server, listening to silence", "—", {}, "%", ""};
    Row read_aloud{"local voice: end of \"Ozmi, read this.\" → first sound on the speaker", "—", {}, "ms", ""};
    const std::vector<std::string> sentences = {"Please send the report before Friday.",
                                                "Can you remind me to call the dentist tomorrow morning?",
                                                "We need more chairs for the meeting on Tuesday."};
    std::vector<QByteArray> phrases;
    for (const std::string& sentence : sentences) {
        const test::Samples spoken = said(sentence, folder);
        const test::Span span = test::loud_span(spoken);
        phrases.push_back(test::pcm_bytes(test::Samples(spoken.begin() + span.start, spoken.begin() + span.end)));
    }
    Xterm xterm(folder, "80x12+520+120", "words to read aloud");
    xterm.focus();
    Microphone microphone;
    OzmiProgram program(folder);
    Environment environment = program.base_environment();
    environment["OZMI_LOCAL_PYTHON"] = OZMI_TEST_LOCAL_PYTHON;
    environment["OZMI_LOCAL_MODEL"] = model;
    const auto start_to_ready = [&](Row& row) {
        const auto started = Clock::now();
        if (!program.start(environment) || !program.wait_for_log("The local speech engine is ready", 600s)) {
            std::cerr << "the local engine did not start:\n" << program.log_of_this_run() << std::endl;
            return false;
        }
        row.values.push_back(ms_between(started, Clock::now()));
        return true;
    };
    if (!start_to_ready(first_start))
        return {first_start};
    program.child().send_signal(SIGTERM);
    program.wait(20s);
    if (!start_to_ready(start))
        return {first_start, start};
    first_start.note = "the hub's files through this machine's package cache";

    xdotool({"key", "ctrl+alt+s"});
    program.wait_for_log("Ready to recognize speech", 20s);
    std::this_thread::sleep_for(500ms);
    const int count = std::max(runs, 10);
    for (int i = 0; i < count; ++i) {
        const QByteArray& phrase = phrases[static_cast<std::size_t>(i) % phrases.size()];
        if (const auto took = end_of_speech_to_first_character(microphone, xterm, phrase, 30s))
            latency.values.push_back(*took);
        std::this_thread::sleep_for(2000ms);
    }
    latency.note = "of which 700 ms is the quiet that ends an utterance; " + std::to_string(latency.values.size()) +
                   " of " + std::to_string(count) + " phrases typed";

    // Reading the selection aloud: from the end of the command in the microphone to the first loud sample the
    // speaker plays, as its monitor hears it.
    const test::Samples command = said("Ozmi, read this.", folder);
    const test::Span command_span = test::loud_span(command);
    const QByteArray read_this =
        test::pcm_bytes(test::Samples(command.begin() + command_span.start, command.begin() + command_span.end));
    xdotool({"mousemove", "--window", xterm.window(), "30", "8"});
    xdotool({"click", "--repeat", "3", "--delay", "80", "1"});
    for (int i = 0; i < std::max(3, runs / 2); ++i) {
        SpeakerMonitor speaker;
        std::this_thread::sleep_for(500ms);
        speaker.forget();
        microphone.say(read_this);
        while (!microphone.wait_until_said(0ms))
            std::this_thread::sleep_for(200us);
        const auto spoken_end = Clock::now();
        while (speaker.loudest() <= 1000 && Clock::now() - spoken_end < 30s)
            std::this_thread::sleep_for(1ms);
        if (speaker.loudest() > 1000)
            read_aloud.values.push_back(ms_between(spoken_end, Clock::now()));
        // The clip plays to its end before the next command.
        std::this_thread::sleep_for(4s);
    }
    read_aloud.note = "of which 700 ms is the quiet that ends an utterance; the first text after start fetches and "
                      "loads the voice";

    std::this_thread::sleep_for(5s);
    const auto tree_usage = [&] {
        Usage total = usage_of(program.pid());
        for (const int child : children_of(program.pid())) {
            const Usage of_child = usage_of(child);
            total.cpu_seconds += of_child.cpu_seconds;
            total.rss_mb += of_child.rss_mb;
        }
        return total;
    };
    const int slices = std::max(1, seconds / 10);
    for (int slice = 0; slice < slices; ++slice) {
        const Usage before = tree_usage();
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds) / slices);
        const Usage after = tree_usage();
        cpu.values.push_back(100.0 * (after.cpu_seconds - before.cpu_seconds) / (ms_between(from, Clock::now()) / 1000));
        rss.values.push_back(after.rss_mb);
    }
    rss.note = "the sum of both processes' resident sets";
    cpu.note = "per " + std::to_string(seconds / slices) + " s slice";
    program.child().send_signal(SIGTERM);
    program.wait(20s);
    return {first_start, start, latency, read_aloud, rss, cpu};
}

} // namespace
} // namespace ozmi::e2e

int main(int argc, char** argv) {
    int runs = 7;
    int idle = 60;
    // --only dictation|start|idle|transcription|local|wayland measures one group, for looking into one figure without
    // waiting for the rest. The wayland group runs only inside scripts/waylandsession, and the others only outside it.
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--runs")
            runs = std::atoi(argv[i + 1]);
        else if (option == "--idle")
            idle = std::atoi(argv[i + 1]);
        else if (option == "--only")
            only = argv[i + 1];
    }
    const bool in_wayland = std::getenv("OZMI_TEST_WAYLAND") != nullptr;
    const auto wanted = [&](const std::string& group) {
        return (only.empty() || only == group) && (group == "wayland") == in_wayland;
    };
    if (std::getenv("DISPLAY") == nullptr || std::getenv("OZMI_TEST_MIC_FIFO") == nullptr) {
        std::cerr << "run inside scripts/xsession" << std::endl;
        return 2;
    }
    // The fake speech service wants an application object; its own thread runs its events.
    QCoreApplication app(argc, argv);
    ozmi::test::TempDir start_folder;
    ozmi::test::TempDir dictation_folder;
    ozmi::test::TempDir idle_folder;
    ozmi::test::TempDir wayland_folder;
    std::vector<ozmi::e2e::Row> rows;
    if (wanted("dictation"))
        for (auto& row : ozmi::e2e::measure_dictation(dictation_folder.path(), runs))
            rows.push_back(std::move(row));
    if (wanted("start"))
        rows.push_back(ozmi::e2e::measure_start(start_folder.path(), runs));
    if (wanted("idle"))
        for (auto& row : ozmi::e2e::measure_idle(idle_folder.path(), idle))
            rows.push_back(std::move(row));
    if (wanted("transcription")) {
        ozmi::test::TempDir transcription_folder;
        rows.push_back(ozmi::e2e::measure_transcription(transcription_folder.path(), runs));
    }
    if (wanted("local")) {
        ozmi::test::TempDir local_folder;
        for (auto& row : ozmi::e2e::measure_local(local_folder.path(), runs, idle))
            rows.push_back(std::move(row));
    }
    if (wanted("wayland"))
        for (auto& row : ozmi::e2e::measure_wayland(wayland_folder.path(), runs))
            rows.push_back(std::move(row));
    ozmi::e2e::print_table(rows);
    return 0;
}
