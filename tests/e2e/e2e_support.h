#pragma once

// The pieces every end-to-end check needs: the cloud services faked on 127.0.0.1, a microphone fed through
// PulseAudio's pipe source, an xterm to dictate into, and the real ozmi executable in a folder of its own, run
// the way a user runs it, on the X server of scripts/xsession.

#include "fakes/fake_http_server.h"
#include "fakes/fake_speech_server.h"
#include "support/test_support.h"

#include <QByteArray>
#include <QImage>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ozmi::e2e {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::optional<std::string>>;

// Service keys that must never show in the log. Odd enough that no other text contains them by chance.
inline constexpr const char* SPEECH_KEY = "e2e-speech-key-7Qm2xV9pL4";
inline constexpr const char* API_KEY = "sk-e2e-api-key-Hq3Zt8Wn5R";
inline constexpr const char* MIXPANEL_TOKEN = "e2e-mixpanel-token-Jv6Kc1Ds0Y";
inline constexpr const char* GA4_MEASUREMENT_ID = "G-E2E4MID9Q";
inline constexpr const char* GA4_API_SECRET = "e2e-ga4-secret-Bf7Xu2Ae3N";
inline const std::vector<std::string>& service_keys() {
    static const std::vector<std::string> keys = {SPEECH_KEY, API_KEY, MIXPANEL_TOKEN, GA4_MEASUREMENT_ID,
                                                  GA4_API_SECRET};
    return keys;
}

// Every cloud service the program talks to, on 127.0.0.1, each answering as the real one does.
class CloudFakes {
public:
    explicit CloudFakes(test::FakeSpeechServer::Script script = {});

    // The settings that point the program at these services, with every key.
    Environment environment() const;

    std::vector<test::FakeHttpServer::Request> chat_requests() const { return chat.requests(); }
    // How many times the program ended its audio stream (one per stop of listening).
    int audio_ends() const;
    // When the program last ended its audio stream, as the service saw it.
    std::optional<std::chrono::steady_clock::time_point> last_audio_end() const;
    // Event names the GA4 service received, in order.
    std::vector<std::string> ga4_event_names() const;

    test::FakeSpeechServer speech;
    test::FakeHttpServer chat;
    test::FakeHttpServer mixpanel;
    test::FakeHttpServer ga4;
    test::FakeHttpServer geo;
    test::FakeHttpServer tts;
};

// A chat-completions answer whose message content is {content}.
test::FakeHttpServer::Response chat_reply(const std::string& content);

// The microphone: writes into the pipe source at the pace a real microphone hears, silence whenever nothing is
// being said. Speech is the fake service's block audio: 100 ms block N holds the sample value N + 1.
class Microphone {
public:
    Microphone();
    ~Microphone();
    Microphone(const Microphone&) = delete;
    Microphone& operator=(const Microphone&) = delete;

    bool ok() const { return fd_ >= 0; }
    // Queues the blocks [first, last] after whatever is still queued.
    void say_blocks(int first, int last);
    // Queues {pcm} (16 kHz mono 16-bit) after whatever is still queued.
    void say(const QByteArray& pcm);
    // Waits until everything queued has gone into the pipe.
    bool wait_until_said(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

private:
    void _run();

    int fd_ = -1;
    std::mutex mutex_;
    QByteArray queued_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The processes {pid} started, from whichever of its threads.
std::vector<int> children_of(int pid);

// {text} as the hub's piper voice says it, 16 kHz mono, through the local engine's test environment and voice.
std::vector<std::int16_t> said(const std::string& text, const fs::path& folder);

// What the speaker plays, as its monitor in scripts/xsession hears it (16 kHz mono), from the moment this is made.
class SpeakerMonitor {
public:
    SpeakerMonitor();
    ~SpeakerMonitor();
    SpeakerMonitor(const SpeakerMonitor&) = delete;
    SpeakerMonitor& operator=(const SpeakerMonitor&) = delete;

    // The loudest sample heard since the start or the last forget(), after reading what has come so far.
    int loudest();
    // Reads what has come so far and lets go of it: loudest() then counts only what follows.
    void forget();

private:
    test::ChildProcess recorder_;
    std::string odd_byte_;
    int loudest_ = 0;
};

// Runs a tool from /usr/bin to its end and returns what it printed, trimmed.
std::string tool(const std::vector<std::string>& args);
std::string xdotool(const std::vector<std::string>& args);
std::vector<std::string> words(const std::string& text);

// Window geometry as xwininfo reports it.
struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};
Geometry window_geometry(const std::string& window);
// A viewable window of {pid} titled {title}, larger than a tray icon; empty when there is none.
std::string visible_window(int pid, const std::string& title);

// An xterm whose input goes into a file through `cat`, as a user's terminal would receive dictation; {banner},
// when given, is shown on its first line before `cat` starts (plain words: it is not quoted for the shell).
class Xterm {
public:
    Xterm(const fs::path& folder, const std::string& geometry = "80x12+520+120", const std::string& banner = "");
    std::string text() const;
    void focus() const;
    const std::string& window() const { return window_; }

private:
    fs::path file_;
    std::string title_;
    std::string window_;
    std::unique_ptr<test::ChildProcess> child_;
};

// Saves a picture of {window} (an X window id) as {name}.png in the suite's screenshot folder.
void screenshot(const std::string& window, const std::string& name);
fs::path screenshot_folder();

// Waits for {window} to show a settled picture that is not one flat colour and is none of {earlier}, saves it as
// {name}.png and returns it, or the last picture taken once {timeout} has passed. On a slow machine a window
// that has just mapped, or a tab that has just been picked, is drawn a while after the click.
QImage wait_for_new_picture(const std::string& window, const std::string& name, const std::vector<QImage>& earlier,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));
// The same wait without saving: true once {window} shows such a picture, which is then in {picture}; false once
// {timeout} has passed, {picture} holding the last one taken.
bool wait_for_settled_picture(const std::string& window, const std::vector<QImage>& earlier, QImage& picture,
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// Activates {window} (an X window id) until the X server's input focus is in it, so that the keys sent next go
// there: a window manager may pass over an activation that comes before the window is fully mapped. False when
// the focus did not come within {timeout}.
bool focus_window(const std::string& window, std::chrono::milliseconds timeout = std::chrono::milliseconds(15000));

// Waits until 127.0.0.1:44444 can be bound. Other programs on the machine (other copies under test, or a
// connection that happened to get 44444 as its local port and lingers in TIME-WAIT) hold it for a while.
bool wait_for_guard_port(std::chrono::milliseconds timeout = std::chrono::milliseconds(120000));

// Starts {program} so that it dies with the test: a test that crashes must not leave a copy holding the guard
// port. setpriv execs the program, so the child's pid, executable and behaviour are the program's own.
std::unique_ptr<test::ChildProcess> launch(const fs::path& program, test::ProcessOptions options);

// One installation of the real program: the executable with its icons and prompt in a folder of its own (so
// that its log lies beside it, as for a user's copy), a working folder for ozmi.db, and a private home.
class OzmiProgram {
public:
    // Copies the build's program into {root}/app; with {executable} given, runs that one where it is.
    explicit OzmiProgram(const fs::path& root, std::optional<fs::path> executable = std::nullopt);
    ~OzmiProgram();

    // Starts the program and waits until its main window is shown and its hotkeys are registered. A start that
    // lost the guard port to another program on the machine is retried.
    bool start(const Environment& environment);
    // Runs the program to its end (a start that is expected to end by itself).
    test::ProcessResult run_to_end(const Environment& environment);

    int pid() const { return child_ ? child_->pid() : -1; }
    test::ChildProcess& child() { return *child_; }
    // Waits for the end and returns the result.
    test::ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

    std::string log() const;
    // The log written since the last start.
    std::string log_of_this_run() const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000),
                      int count = 1) const;
    int log_count(const std::string& text) const;
    // The main window's X id while it is shown, else empty.
    std::string visible_main_window() const;

    // The settings for this installation: private home and configuration folder, no settings file.
    Environment base_environment() const;

    const fs::path executable;
    const fs::path log_file;
    const fs::path work;
    const fs::path database;
    const fs::path home;

private:
    std::unique_ptr<test::ChildProcess> child_;
    std::size_t log_offset_ = 0;
};

// Local date texts, for seeding the store with utterances of earlier days.
std::string local_date(int days_from_today);

// Environment with {extra} laid over {base}.
Environment merged(Environment base, const Environment& extra);

// The check every run of the program ends with: no service key anywhere in its log file.
void expect_no_service_key_in_log(const OzmiProgram& program);

} // namespace ozmi::e2e
