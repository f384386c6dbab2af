#pragma once

#include "dictation/app_tracker.h"
#include "dictation/event_dispatcher.h"
#include "dictation/switched_flag.h"
#include "dictation/voice_commands.h"
#include "platform/clipboard.h"
#include "platform/input_synthesizer.h"
#include "platform/user_input.h"
#include "base/clock.h"
#include "speech/speech_service.h"
#include "store/database.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ozmi {

// A setting the engine cannot work without is empty. {setting} names it, for the message that tells the user.
class MissingSettingError : public std::runtime_error {
public:
    MissingSettingError(std::string setting, const std::string& message)
        : std::runtime_error(message), setting_(std::move(setting)) {}
    const std::string& setting() const { return setting_; }

private:
    std::string setting_;
};

// The usage counters: kept in memory for the life of the process, never stored.
struct UsageStats {
    long long characters_typed = 0;
    long long words_typed = 0;
    long long api_calls = 0;
    std::optional<std::chrono::system_clock::time_point> session_start;
    std::chrono::system_clock::duration total_time{};
};

// "H:MM:SS", with "N day(s), " in front from 24 hours on; any fraction of a second is cut off.
std::string format_total_time(std::chrono::system_clock::duration duration);

// The seven-line usage block the main window parses.
std::string format_usage_block(const UsageStats& stats);

// The dictation engine: continuous recognition with its reconnection policy, the pipeline of one utterance
// (command check, application list, store, count, type, report) and the wake-word commands.
class SpeechRecognizer {
public:
    using Callback = std::function<void(const std::string& message)>;

    // The steps of handle_result before the first key, in their order.
    enum class UtteranceStep { command_checked, applications_listed, saved, counted };

    // The outside world the engine works through, made by its owner: the engine makes none of it. The service,
    // the store, the input and the clipboard outlive the engine; the tracker becomes the engine's.
    struct Parts {
        speech::SpeechService* speech_service = nullptr;
        Database* database = nullptr;
        InputSynthesizer* input = nullptr;
        Clipboard* clipboard = nullptr;
        // The user's clicks and keys, which start the next utterance afresh. None where the desktop does not say:
        // then only the other rules decide.
        UserInputWatcher* user_input = nullptr;
        std::unique_ptr<AppTracker> app_tracker;
        // The key, the endpoints and the microphone, as start-up reads them from the settings. The region and the
        // recognition language are fixed values of the engine's own.
        speech::SpeechConfig speech_config;
        // Stored times, ages and the reconnection wait.
        const Clock* clock = &Clock::system();
        // Called with the word count of every dictated utterance; the analytics' first-dictation event hooks in
        // here (it sends only once per installation).
        std::function<void(long long word_count)> track_first_dictation_complete;
        // Called as each step of a dictated utterance before its typing ends, for the benchmark that times them.
        std::function<void(UtteranceStep step)> step_done;
        // Off for a recognition engine that works without the speech key; reading aloud still needs it.
        bool speech_key_required = true;
    };

    // Throws MissingSettingError when the speech key of the speech configuration is empty, and
    // std::invalid_argument when a part is missing.
    SpeechRecognizer(Callback callback, Parts parts);
    // Stops listening, cancels pending reconnections and joins every thread the engine started.
    ~SpeechRecognizer();
    SpeechRecognizer(const SpeechRecognizer&) = delete;
    SpeechRecognizer& operator=(const SpeechRecognizer&) = delete;

    // Starts listening; blocks until the service has started. On failure reports, clears `running` and
    // rethrows. GUI thread only.
    void start(bool reset_retries = true);
    // Stops listening if it is on; blocks until the service has stopped. GUI thread only.
    void stop();

    // The recognizer's event handlers. The speech client's handlers only queue these onto the event thread.
    void handle_result(const speech::RecognitionResult& event);
    void _handle_cancellation(const speech::RecognitionResult& event);

    void update_usage_display();

    // Returns once every recognizer event received so far has been handled.
    void wait_for_pending_events() { dispatcher_.wait_until_idle(); }
    // Returns once every reconnection scheduled so far has ended: its wait has run out on the engine's clock (or
    // the engine is closing), and its restart, if any, is done.
    void wait_for_reconnections();

    // The wake-word commands. True when the command was handled, also when it failed and the failure was
    // reported; false for a name it does not know.
    bool execute_command(const std::string& name, const CommandArguments& arguments = {});

    UsageStats usage_stats() const;
    int retry_count() const { return retry_count_.load(); }
    bool has_synthesizer() const { return synthesizer != nullptr; }

    static constexpr int max_retries = 5;
    static constexpr const char* service_region = "eastus";
    static constexpr auto WORD_PAUSE = std::chrono::milliseconds(50);
    static constexpr auto COPY_WAIT = std::chrono::milliseconds(150);
    static constexpr auto RETRY_WAIT = std::chrono::seconds(1);
    // How long typing waits for the user to let go of Shift, Ctrl, Alt or Super, and how often it looks.
    static constexpr auto MODIFIER_WAIT = std::chrono::seconds(3);
    static constexpr auto MODIFIER_POLL = std::chrono::milliseconds(20);
    // A new utterance is typed as the next sentence of the last one, after a space, only within this time.
    static constexpr auto JOIN_WITHIN = std::chrono::minutes(10);

    const Callback callback;
    std::atomic<bool> running{false};
    // While stop waits for the service: the words still being spoken then are kept, neither typed nor obeyed,
    // since the user has stopped listening.
    std::atomic<bool> finishing_{false};
    SwitchedFlag writing_enabled;
    Database& database;
    std::unique_ptr<AppTracker> app_tracker;
    speech::SpeechConfig speech_config;
    // None when no synthesizer could be made (no output device, for one).
    std::unique_ptr<speech::Synthesizer> synthesizer;

private:
    void start_locked(bool reset_retries);
    void schedule_reconnection();
    // Types the words of {code_points} as dictation does, decoded once by the caller and cleared of control
    // characters once here; stops early when listening stops or a held key stays down.
    void type_words(std::u32string_view code_points);
    // Where and when the last dictated utterance was typed to its end, which the next one may follow with a space.
    struct LastTyping {
        std::optional<std::uint64_t> window;
        std::chrono::system_clock::time_point ended;
        std::uint64_t writing_switched_off = 0;
        // The watcher's mark once the utterance's keys were delivered; none where nothing watches.
        std::optional<std::uint64_t> user_input;
    };
    std::optional<std::uint64_t> user_input_mark();
    // {now}'s user_input is not read: the watcher's mark, a round trip to the desktop before the first key, is
    // taken only when everything else would let the sentence go on.
    bool follows_with_space(const std::optional<LastTyping>& last, const LastTyping& now,
                            std::u32string_view first_word);
    // Anything typed between two utterances but the utterances themselves (Enter, for one) ends the sentence.
    std::optional<LastTyping> take_last_typing();
    // Keys the user holds would combine with the typed characters into shortcuts (Ctrl+W closes a tab), so
    // typing waits for their release. False when one is still held after MODIFIER_WAIT, which is reported, or
    // when listening stopped meanwhile.
    bool wait_for_released_modifiers();
    // The selected text, trimmed; empty when nothing is selected. Read from the desktop's own selection where it
    // keeps one, so that no key is pressed; through a copy chord elsewhere.
    std::string _get_selected_text();
    void _speak_text(const std::string& text);

    Parts parts_;
    InputSynthesizer* input_ = nullptr;
    Clipboard* clipboard_ = nullptr;
    UserInputWatcher* user_input_ = nullptr;
    const Clock* clock_ = nullptr;
    // Of the current listening period; replaced at every start.
    std::unique_ptr<speech::Recognizer> speech_recognizer_;

    mutable std::mutex stats_mutex_;
    UsageStats stats_;
    std::atomic<int> retry_count_{0};

    std::mutex last_typing_mutex_;
    std::optional<LastTyping> last_typing_;

    // Serialises start, stop and the reconnection's check of `running` with its restart. Never taken by the
    // event handlers, which run while start and stop wait for the service.
    std::mutex lifecycle_mutex_;

    struct Reconnection {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex reconnect_mutex_;
    std::condition_variable reconnect_wake_;
    bool closing_ = false;
    std::vector<Reconnection> reconnections_;

    // Last: made after everything its work touches and shut down first.
    EventDispatcher dispatcher_;
};

} // namespace ozmi
