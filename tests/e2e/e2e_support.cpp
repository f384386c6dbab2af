/*
 * Runs the real program as a child process and lets a test drive and watch it from outside. Local
 * fakes stand in for its online services, and their addresses and keys reach the program through
 * environment variables laid over a bare base environment. Speech goes in through a pipe at
 * real-time pace, typed text comes out through an xterm that writes its input to a file, and
 * windows are found and read with X command-line tools. Progress is judged by polling the
 * program's log from an offset noted just before each launch, so earlier runs in the same log do
 * not count.
 */
#include "e2e_support.h"

#include "speech/test_audio.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace ozmi::e2e {

using namespace std::chrono_literals;

namespace {

// An unset variable reads as an empty one, since a std::string cannot be made from a null pointer.
std::string environment_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string trimmed(std::string text) {
    // isspace takes no negative values, hence the cast for bytes above 127. Only the end is cut;
    // leading blanks stay.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// Matches do not overlap: "aa" occurs twice in "aaaa". The part must not be empty, or the search
// would find the same place forever.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// GA4 takes its events as JSON bodies; Mixpanel as form data, which the checks do not need to read.
std::vector<std::string> event_names_of(const std::string& body) {
    std::vector<std::string> names;
    // With exceptions switched off, a body that is not JSON parses to a discarded value, which
    // fails is_object() and gives no names.
    const auto json = nlohmann::json::parse(body, nullptr, false);
    // An event without a name still adds an empty string, so the list is as long as the events
    // array.
    if (json.is_object() && json.contains("events"))
        for (const auto& event : json["events"])
            names.push_back(event.value("name", std::string()));
    return names;
}

} // namespace

CloudFakes::CloudFakes(test::FakeSpeechServer::Script script) : speech(SPEECH_KEY, std::move(script)) {
    chat.respond_with([](const test::FakeHttpServer::Request&) { return chat_reply("[]"); });
    mixpanel.respond_with([](const test::FakeHttpServer::Request&) {
        return test::FakeHttpServer::Response(200, "application/json", R"({"status":1,"error":null})");
    });
    ga4.respond_with([](const test::FakeHttpServer::Request&) { return test::FakeHttpServer::Response(204, "", ""); });
    geo.respond_with([](const test::FakeHttpServer::Request&) {
        return test::FakeHttpServer::Response(
            200, "application/json; charset=utf-8",
            R"({"status":"success","country":"Germany","countryCode":"DE","region":"BE","regionName":"Land Berlin",)"
            R"("city":"Berlin","zip":"10115","lat":52.52,"lon":13.405,"timezone":"Europe/Berlin",)"
            R"("isp":"Example ISP","org":"","as":"AS0 Example","query":"192.0.2.10"})");
    });
    // Speech synthesis is refused whatever the request, so a program pointed here gets an error
    // instead of audio.
    tts.respond_with([](const test::FakeHttpServer::Request&) {
        return test::FakeHttpServer::Response(400, "text/plain", "no voice here");
    });
}

// The addresses belong to the running fakes, so this object has to outlive a program started with
// them. The audio input is empty when OZMI_TEST_MIC_DEVICE is not set.
Environment CloudFakes::environment() const {
    return {
        {"OZMI_SPEECH_KEY", SPEECH_KEY},
        {"OZMI_SPEECH_ENDPOINT", speech.url()},
        {"OZMI_TTS_ENDPOINT", tts.base_url() + "/cognitiveservices/v1"},
        {"OZMI_API_KEY", API_KEY},
        {"OPENAI_API_KEY", std::nullopt},
        {"OPENAI_BASE_URL", chat.base_url() + "/v1"},
        {"MIXPANEL_TOKEN", MIXPANEL_TOKEN},
        {"OZMI_MIXPANEL_URL", mixpanel.base_url()},
        {"GA4_MEASUREMENT_ID", GA4_MEASUREMENT_ID},
        {"GA4_API_SECRET", GA4_API_SECRET},
        {"OZMI_GA4_URL", ga4.base_url()},
        {"OZMI_GEO_URL", geo.base_url()},
        {"OZMI_AUDIO_INPUT", environment_value("OZMI_TEST_MIC_DEVICE")},
    };
}

// An empty binary message on the audio path closes an audio stream, so this counts the streams
// ended among the messages the fake reports.
int CloudFakes::audio_ends() const {
    int ends = 0;
    for (const auto& message : speech.messages())
        if (message.binary && message.path == "audio" && message.body.isEmpty())
            ++ends;
    return ends;
}

std::optional<std::chrono::steady_clock::time_point> CloudFakes::last_audio_end() const {
    // Each match replaces the one before, so the last in message order stays; with no ended stream
    // the result has no value.
    std::optional<std::chrono::steady_clock::time_point> last;
    for (const auto& message : speech.messages())
        if (message.binary && message.path == "audio" && message.body.isEmpty())
            last = message.received;
    return last;
}

// One request may carry several events; their names are added in the order of the requests and,
// within each, of its array.
std::vector<std::string> CloudFakes::ga4_event_names() const {
    std::vector<std::string> names;
    for (const auto& request : ga4.requests())
        for (auto& name : event_names_of(request.body))
            names.push_back(std::move(name));
    return names;
}

test::FakeHttpServer::Response chat_reply(const std::string& content) {
    // The extra pair of braces round the choice makes "choices" an array holding one object.
    // dump() escapes the content, so it may itself be JSON text with quotes.
    const nlohmann::json body = {
        {"id", "chatcmpl-e2e"},
        {"object", "chat.completion"},
        {"created", 1735689600},
        {"model", "gpt-4o-2024-08-06"},
        {"choices",
         {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}},
        {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 50}, {"total_tokens", 150}}}};
    return test::FakeHttpServer::Response(200, "application/json", body.dump());
}

// Without the pipe no thread starts, and nothing then empties the queue: once something is queued,
// wait_until_said() runs to its timeout.
Microphone::Microphone() {
    const std::string fifo = environment_value("OZMI_TEST_MIC_FIFO");
    if (fifo.empty())
        return;
    // The sound server holds the pipe open for reading, so this does not block.
    fd_ = ::open(fifo.c_str(), O_WRONLY);
    if (fd_ >= 0)
        thread_ = std::thread([this] { _run(); });
}

Microphone::~Microphone() {
    // The thread must end before the descriptor is closed, as it writes to it. It looks at done_
    // once per 20 ms step, and audio still queued is dropped.
    done_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

// Every sample of block n has the value n + 1, so a recording shows which block it came from and 0
// is left for silence. say_blocks(0, 2) makes 3 * 1600 * 2 = 9600 bytes holding 1, 2 and 3, each
// for 100 ms. The last block must not come before the first, and its number plus one must fit 16
// bits.
void Microphone::say_blocks(int first, int last) {
    constexpr int SAMPLES_PER_BLOCK = 1600;
    QByteArray pcm(static_cast<qsizetype>(last - first + 1) * SAMPLES_PER_BLOCK * 2, '\0');
    auto* samples = reinterpret_cast<std::int16_t*>(pcm.data());
    for (int block = first; block <= last; ++block)
        std::fill_n(samples + static_cast<std::ptrdiff_t>(block - first) * SAMPLES_PER_BLOCK, SAMPLES_PER_BLOCK,
                    static_cast<std::int16_t>(block + 1));
    say(pcm);
}

// Returns at once; the sound follows whatever is already queued, at the pace of _run().
void Microphone::say(const QByteArray& pcm) {
    std::lock_guard lock(mutex_);
    queued_.append(pcm);
}

// An empty queue means the last step has been taken, not that it has been written: up to 20 ms of
// sound may still be on its way.
bool Microphone::wait_until_said(std::chrono::milliseconds timeout) {
    return test::wait_until(
        [&] {
            std::lock_guard lock(mutex_);
            return queued_.isEmpty();
        },
        timeout);
}

// Writes one step every 20 ms for as long as the object lives, silence when nothing is queued, as
// a real microphone would deliver it.
void Microphone::_run() {
    constexpr qsizetype STEP = 640; // 20 ms of 16 kHz mono 16-bit
    const QByteArray silence(STEP, '\0');
    auto next = std::chrono::steady_clock::now();
    while (!done_) {
        QByteArray chunk;
        {
            // The lock covers only the taking of a step. Held during the write, which can block,
            // it would hold up say() too.
            std::lock_guard lock(mutex_);
            chunk = queued_.left(STEP);
            queued_.remove(0, chunk.size());
        }
        // A short step is filled up with silence to keep the pace: 1000 queued bytes go out as
        // 640, then as 360 with 280 zero bytes behind them.
        if (chunk.size() < STEP)
            chunk.append(silence.left(STEP - chunk.size()));
        // A pipe may take fewer bytes than offered, so the rest is offered again. An error ends
        // the thread, after which queued audio stays where it is.
        for (qsizetype written = 0; written < chunk.size();) {
            const auto n = ::write(fd_, chunk.constData() + written, static_cast<size_t>(chunk.size() - written));
            if (n <= 0)
                return;
            written += n;
        }
        // Each deadline is counted from the one before, not from the present, so delays do not add
        // up; after a slow write, steps follow without a pause until the schedule is met again.
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
}

// The first argument names a program in /usr/bin and must be there. The exit code and error output
// are dropped, so a caller sees a failure only through the text returned.
std::string tool(const std::vector<std::string>& args) {
    test::ProcessOptions options;
    options.args = std::vector(args.begin() + 1, args.end());
    options.timeout = 15s;
    return trimmed(test::run_process("/usr/bin/" + args.front(), options).out);
}

std::string xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"xdotool"};
    all.insert(all.end(), args.begin(), args.end());
    return tool(all);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        result.push_back(word);
    return result;
}

Geometry window_geometry(const std::string& window) {
    Geometry geometry;
    std::istringstream info(tool({"xwininfo", "-id", window}));
    for (std::string line; std::getline(info, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = trimmed(line.substr(0, colon));
        const std::string value = line.substr(colon + 1);
        const auto number = [&] { return std::atoi(value.c_str()); };
        // Labels are matched by their end because xwininfo indents them and trimmed() leaves that
        // indent. "Absolute" keeps out the "Relative" lines with the same ending, and the capital
        // in "Width" keeps out "Border width".
        if (name.ends_with("Absolute upper-left X"))
            geometry.x = number();
        else if (name.ends_with("Absolute upper-left Y"))
            geometry.y = number();
        else if (name.ends_with("Width"))
            geometry.width = number();
        else if (name.ends_with("Height"))
            geometry.height = number();
        else if (name.ends_with("Map State"))
            geometry.viewable = value.find("IsViewable") != std::string::npos;
    }
    return geometry;
}

// Returns after 15 seconds even if no window came up; window_ then holds whatever the last search
// printed.
Xterm::Xterm(const fs::path& folder, const std::string& geometry, const std::string& banner)
    : file_(folder / "xterm.txt"), title_("ozmi-e2e-xterm-" + std::to_string(getpid())) {
    test::ProcessOptions options;
    // Turning off -icanon hands each key to cat without waiting for Enter, and turning off echo
    // keeps typed text off the screen. The banner and the path stand in single quotes in the shell
    // command, so neither may contain one.
    options.args = {"-u8", "-T",          title_, "-geometry",
                    geometry, "-e", "sh", "-c",
                    (banner.empty() ? "" : "echo '" + banner + "'; ") + "stty -icanon -echo; exec cat > '" +
                        file_.string() + "'"};
    options.environment = {{"LC_ALL", "C.UTF-8"}};
    options.timeout = std::chrono::hours(1);
    child_ = std::make_unique<test::ChildProcess>("/usr/bin/xterm", options);
    test::wait_until(
        [&] {
            // A line break in the answer means several windows match, and exactly one is wanted.
            // The shell creates the file only after stty has run, so once a fresh file exists the
            // terminal is ready for keys.
            window_ = xdotool({"search", "--onlyvisible", "--name", "^" + title_ + "$"});
            return !window_.empty() && window_.find('\n') == std::string::npos && fs::exists(file_);
        },
        15s);
}

std::string Xterm::text() const {
    return fs::exists(file_) ? test::read_file(file_) : std::string();
}

void Xterm::focus() const {
    xdotool({"windowactivate", "--sync", window_});
    test::wait_until([&] { return xdotool({"getactivewindow"}) == window_; }, 5s);
}

fs::path screenshot_folder() {
    const fs::path folder = OZMI_SCREENSHOT_FOLDER;
    fs::create_directories(folder);
    return folder;
}

namespace {

// A null picture when the suite runs without a screen.
QImage grab(const std::string& window) {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Base 0 accepts both ways of writing a window id: 0x1a00003 and 27262979 are the same window.
    return screen ? screen->grabWindow(std::stoul(window, nullptr, 0)).toImage() : QImage();
}

void save_picture(const QImage& picture, const std::string& name) {
    if (!picture.isNull())
        picture.save(QString::fromStdString((screenshot_folder() / (name + ".png")).string()));
}

// True when every pixel equals the top left one, as in a window not yet drawn. A picture without
// pixels counts as flat too.
bool flat(const QImage& picture) {
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            if (picture.pixel(x, y) != picture.pixel(0, 0))
                return false;
    return true;
}

} // namespace

void screenshot(const std::string& window, const std::string& name) { save_picture(grab(window), name); }

bool wait_for_settled_picture(const std::string& window, const std::vector<QImage>& earlier, QImage& picture,
                              std::chrono::milliseconds timeout) {
    // Starting from a null picture means the first grab has no equal to compare with, so success
    // takes at least two rounds.
    picture = QImage();
    if (QGuiApplication::primaryScreen() == nullptr)
        return false;
    // A picture counts once two grabs a moment apart agree, so that one caught halfway through drawing does not.
    return test::wait_until(
        [&] {
            // The new grab goes into picture and the old one comes out for comparison. After a
            // timeout, picture therefore still holds the last grab, settled or not.
            const QImage previous = std::exchange(picture, grab(window));
            return !picture.isNull() && picture == previous && !flat(picture) &&
                   std::find(earlier.begin(), earlier.end(), picture) == earlier.end();
        },
        timeout);
}

// The outcome of the wait is ignored on purpose of the saved file: on a timeout the last grab is
// saved and returned, so the caller must judge the picture itself.
QImage wait_for_new_picture(const std::string& window, const std::string& name, const std::vector<QImage>& earlier,
                            std::chrono::milliseconds timeout) {
    QImage picture;
    wait_for_settled_picture(window, earlier, picture, timeout);
    save_picture(picture, name);
    return picture;
}

bool focus_window(const std::string& window, std::chrono::milliseconds timeout) {
    // getwindowfocus names the top-level window that holds the focus, the one that searches by name find.
    return test::wait_until(
        [&] {
            // The focus is checked before asking for it and again on the next round, so true means
            // it was really seen on the window.
            if (xdotool({"getwindowfocus"}) == window)
                return true;
            xdotool({"windowactivate", "--sync", window});
            return false;
        },
        timeout);
}

// Tests whether the port is free by binding it and letting go at once. Another process can still
// take it before the launch, which is why start() and run_to_end() also look for a lost attempt.
bool wait_for_guard_port(std::chrono::milliseconds timeout) {
    return test::wait_until(
        [] {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(44444);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            ::close(fd);
            return free;
        },
        timeout);
}

// The kernel kills the program if its parent dies, so an aborted test leaves none behind. setpriv
// replaces itself with the program, so the child's pid is the program's own and can be used to
// search for its windows.
std::unique_ptr<test::ChildProcess> launch(const fs::path& program, test::ProcessOptions options) {
    options.args.insert(options.args.begin(), {"--pdeathsig", "KILL", "--", program.string()});
    return std::make_unique<test::ChildProcess>("/usr/bin/setpriv", options);
}

// The log lies beside the executable, so a private copy under root has a log of its own, while an
// installed program's log may already hold other runs.
OzmiProgram::OzmiProgram(const fs::path& root, std::optional<fs::path> installed)
    : executable(installed ? *installed : root / "app" / "ozmi"), log_file(executable.parent_path() / "app_log.txt"),
      work(root / "work"), database(root / "work" / "ozmi.db"), home(root / "home") {
    fs::create_directories(work);
    fs::create_directories(home / ".config");
    if (!installed) {
        // What a user's unpacked copy holds: the program with its pictures and prompt beside it.
        const fs::path built = OZMI_EXECUTABLE;
        fs::create_directories(executable.parent_path());
        // Copying fails if the target exists, so root must not already hold a copy. To run the
        // program again, call start() again on the same object.
        fs::copy_file(built, executable);
        fs::copy(built.parent_path() / "icons", executable.parent_path() / "icons", fs::copy_options::recursive);
        fs::copy_file(built.parent_path() / "ozmi_prompt.txt", executable.parent_path() / "ozmi_prompt.txt");
        fs::copy(built.parent_path() / "local_speech", executable.parent_path() / "local_speech",
                 fs::copy_options::recursive);
    }
}

OzmiProgram::~OzmiProgram() {
    // SIGKILL leaves no room for an orderly exit; a test that needs one must end the program and
    // wait() for it first.
    if (child_)
        child_->send_signal(SIGKILL);
}

// The service keys have no value here, so a run without fakes does not pick up those of the
// surrounding session. To supply the fakes' keys, pass this as the base of merged() and theirs as
// the extra.
Environment OzmiProgram::base_environment() const {
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", (home / ".config").string()},
        {"QT_QPA_PLATFORM", "xcb"},
        {"LC_ALL", "C.UTF-8"},
        // Every service is on 127.0.0.1; no proxy may stand in between.
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"ALL_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
        {"NO_PROXY", "127.0.0.1,localhost"},
        {"OZMI_SPEECH_KEY", std::nullopt},
        {"OZMI_API_KEY", std::nullopt},
        {"OPENAI_API_KEY", std::nullopt},
        {"MIXPANEL_TOKEN", std::nullopt},
        {"GA4_MEASUREMENT_ID", std::nullopt},
        {"GA4_API_SECRET", std::nullopt},
    };
}

// True once the main window is visible. A run that finds another instance in its way is repeated,
// up to 20 times; any other failure gives up at once.
bool OzmiProgram::start(const Environment& environment) {
    test::ProcessOptions options;
    options.working_directory = work;
    options.environment = environment;
    options.timeout = std::chrono::hours(1);
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!wait_for_guard_port())
            return false;
        // Must be read before the launch, or the first lines of the new run could fall before the
        // offset and be missed.
        log_offset_ = fs::exists(log_file) ? fs::file_size(log_file) : 0;
        child_ = launch(executable, options);
        std::string lost;
        // The run is decided when the log shows either that another instance is running or that
        // start-up got as far as the shortcuts, whether or not they could be registered.
        const bool decided = test::wait_until(
            [&] {
                const std::string run = log_of_this_run();
                if (run.find("Application is already running. Exiting.") != std::string::npos) {
                    lost = run;
                    return true;
                }
                return run.find("Ctrl+Alt+X: Exit") != std::string::npos ||
                       run.find("Could not register shortcuts") != std::string::npos;
            },
            30s);
        if (!decided)
            return false;
        if (lost.empty())
            return test::wait_until([&] { return !visible_main_window().empty(); }, 15s);
        // Waiting for the losing process to end puts its last log lines before the offset taken
        // for the next attempt.
        child_->wait();
    }
    return false;
}

// For runs that end by themselves within 30 seconds. A lost attempt is recognised by its standard
// output, not the log, and after 20 of them the last result is returned as it is. child_ is not
// touched, so wait() and visible_main_window() know nothing of these runs.
test::ProcessResult OzmiProgram::run_to_end(const Environment& environment) {
    test::ProcessOptions options;
    options.working_directory = work;
    options.environment = environment;
    options.timeout = 30s;
    test::ProcessResult result;
    for (int attempt = 0; attempt < 20; ++attempt) {
        wait_for_guard_port();
        log_offset_ = fs::exists(log_file) ? fs::file_size(log_file) : 0;
        result = test::run_process(executable, options);
        if (result.out.find("Application is already running.") == std::string::npos)
            break;
    }
    return result;
}

test::ProcessResult OzmiProgram::wait(std::chrono::milliseconds timeout) {
    // Needs a child from an earlier start().
    return child_->wait(timeout);
}

std::string OzmiProgram::log() const {
    return fs::exists(log_file) ? test::read_file(log_file) : std::string();
}

std::string OzmiProgram::log_of_this_run() const {
    const std::string text = log();
    // With an offset of 500 and a log of 800 bytes, the last 300 are returned. A log no longer
    // than the offset gives an empty text.
    return log_offset_ < text.size() ? text.substr(log_offset_) : std::string();
}

// The count covers the whole run so far, not just what comes after the call: to wait for a second
// appearance, pass 2.
bool OzmiProgram::wait_for_log(const std::string& text, std::chrono::milliseconds timeout, int count) const {
    return test::wait_until([&] { return log_count(text) >= count; }, timeout);
}

int OzmiProgram::log_count(const std::string& text) const {
    return static_cast<int>(count_of(log_of_this_run(), text));
}

std::string OzmiProgram::visible_main_window() const {
    return child_ ? visible_window(child_->pid(), "Parlix") : std::string();
}

// --all demands that both the pid and the name match; otherwise xdotool accepts either. The title
// is used as a regular expression, so special characters in it need escaping.
std::string visible_window(int pid, const std::string& title) {
    // The tray icon's small window may carry the same title; the windows sought are far larger.
    std::istringstream ids(
        xdotool({"search", "--all", "--onlyvisible", "--pid", std::to_string(pid), "--name", "^" + title + "$"}));
    for (std::string id; ids >> id;)
        if (window_geometry(id).width > 64)
            return id;
    return {};
}

std::string local_date(int days_from_today) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // Noon keeps a day's shift clear of daylight-saving changes.
    local.tm_hour = 12;
    // The day may leave the month, as mktime carries it over: one day after 31 January is day 32,
    // which becomes 1 February.
    local.tm_mday += days_from_today;
    // Lets mktime work out whether summer time applies on the shifted day, instead of keeping
    // today's answer.
    local.tm_isdst = -1;
    const std::time_t shifted = std::mktime(&local);
    ::localtime_r(&shifted, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

// On a shared name the extra entry wins, even one without a value, so the order of the arguments
// matters.
Environment merged(Environment base, const Environment& extra) {
    for (const auto& [name, value] : extra)
        base[name] = value;
    return base;
}

} // namespace ozmi::e2e

namespace ozmi::e2e {

void expect_no_service_key_in_log(const OzmiProgram& program) {
    // Takes the whole log, so keys written by earlier runs are found as well.
    const std::string log = program.log();
    for (const std::string& key : service_keys())
        EXPECT_EQ(log.find(key), std::string::npos) << "the log shows the key " << key;
}

// The kernel lists children under the thread that started them, so every thread's list is read.
// Grandchildren are not included, and a process that is gone gives an empty list.
std::vector<int> children_of(int pid) {
    std::vector<int> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "children");
        for (int child; in >> child;)
            children.push_back(child);
    }
    return children;
}

// Each call writes the same said.wav in the folder, so calls running side by side need folders of
// their own. A failed run throws with the script's error output.
std::vector<std::int16_t> said(const std::string& text, const fs::path& folder) {
    const fs::path out = folder / "said.wav";
    test::ProcessOptions options;
    options.args = {OZMI_SOURCE_DIR "/tests/speech/local/say.py", OZMI_BINARY_DIR "/local_speech", OZMI_TEST_MODELS,
                    out.string(), text};
    const test::ProcessResult result = test::run_process(OZMI_TEST_LOCAL_PYTHON, options);
    if (result.exit_code != 0)
        throw std::runtime_error("the piper voice could not say \"" + text + "\": " + result.err);
    return test::samples_of_wav(out);
}

// A sink's monitor carries whatever is played to it, so recording it shows the sound the program
// sends to the speaker.
SpeakerMonitor::SpeakerMonitor()
    : recorder_("/usr/bin/parec", [] {
          test::ProcessOptions options;
          // A short latency, so that a sound shows within milliseconds of being played.
          options.args = {"--raw", "--device=ozmi_speaker.monitor", "--format=s16le", "--rate=16000",
                          "--channels=1", "--latency-msec=10"};
          return options;
      }()) {}

SpeakerMonitor::~SpeakerMonitor() {
    recorder_.send_signal(SIGTERM);
    recorder_.wait(std::chrono::seconds(5));
}

// Returns the highest peak since the start or the last forget(), not just that of the sound read
// in this call.
int SpeakerMonitor::loudest() {
    const std::string raw = odd_byte_ + recorder_.read_available_out();
    // A read can end in the middle of a sample. Of 5 bytes, 4 are used as two samples and the
    // fifth is put in front of the next read, without which all later samples would be misaligned.
    const std::size_t whole = raw.size() & ~std::size_t{1};
    for (std::size_t at = 0; at < whole; at += 2) {
        // The low byte comes first. The unsigned casts stop a byte above 127 from spreading its
        // sign over the other half.
        const auto sample = static_cast<std::int16_t>(static_cast<unsigned char>(raw[at]) |
                                                      (static_cast<unsigned char>(raw[at + 1]) << 8));
        // Compared as int, because the size of -32768 is 32768, which 16 bits cannot hold.
        loudest_ = std::max(loudest_, std::abs(static_cast<int>(sample)));
    }
    odd_byte_ = raw.substr(whole);
    return loudest_;
}

void SpeakerMonitor::forget() {
    // Reads what is already recorded before clearing the peak, or that old sound would count in
    // the next loudest().
    loudest();
    loudest_ = 0;
}

} // namespace ozmi::e2e
