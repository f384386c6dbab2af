#include "dictation/speech_recognizer.h"

#include "dictation/selection_copy.h"
#include "base/text.h"
#include "base/logger.h"
#include "platform/thread_check.h"

#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace ozmi {

namespace {

std::string current_error() {
    return exception_message(std::current_exception());
}

// Marks that belong to what precedes them: an utterance that starts with one goes on the sentence before it.
bool attaches_to_preceding(std::u32string_view word) {
    static constexpr std::u32string_view MARKS = U",.;:!?)]}%\u201D\u2019\u00BB\u203A";
    return !word.empty() && MARKS.find(word.front()) != std::u32string_view::npos;
}

std::string two_digits(long long value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// How long the speak command waits for its request's outcome, so that a failure is reported before the command's
// own message. The service normally answers within a second or two; a slower one holds up the utterances behind
// the command no longer than this, and its failure is then reported when it comes.
constexpr auto SPEAK_OUTCOME_WAIT = std::chrono::seconds(10);

// The outcome of one read-aloud request, which the synthesizer reports from its own thread.
class SpeakOutcome {
public:
    // True when the waiting command takes {error} over; false once it has stopped waiting.
    bool fail(const std::string& error) {
        std::lock_guard lock(mutex_);
        if (!waiting_)
            return false;
        error_ = error;
        decided_ = true;
        decided_cv_.notify_all();
        return true;
    }

    void start() {
        std::lock_guard lock(mutex_);
        decided_ = true;
        decided_cv_.notify_all();
    }

    // Waits up to {limit} for the outcome; returns the error when the request failed by then.
    std::optional<std::string> wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        decided_cv_.wait_for(lock, limit, [this] { return decided_; });
        waiting_ = false;
        return error_;
    }

private:
    std::mutex mutex_;
    std::condition_variable decided_cv_;
    bool waiting_ = true;
    bool decided_ = false;
    std::optional<std::string> error_;
};

} // namespace

std::string format_total_time(std::chrono::system_clock::duration duration) {
    using namespace std::chrono;
    // Whole seconds rounded down, so a negative duration reads "-1 day, 23:59:59" as a day count should.
    const long long seconds = floor<std::chrono::seconds>(duration).count();
    constexpr long long DAY = 24 * 3600;
    const long long days = seconds >= 0 ? seconds / DAY : -((-seconds + DAY - 1) / DAY);
    const long long rest = seconds - days * DAY;
    std::string text;
    if (days != 0)
        text = std::to_string(days) + (std::llabs(days) == 1 ? " day, " : " days, ");
    text += std::to_string(rest / 3600) + ":" + two_digits(rest % 3600 / 60) + ":" + two_digits(rest % 60);
    return text;
}

std::string format_usage_block(const UsageStats& stats) {
    return "\n--- Usage Statistics ---"
           "\nCharacters typed: " +
           std::to_string(stats.characters_typed) + "\nWords typed: " + std::to_string(stats.words_typed) +
           "\nAPI calls: " + std::to_string(stats.api_calls) + "\nTotal time: " + format_total_time(stats.total_time) +
           "\n----------------------";
}

namespace {

SpeechRecognizer::Parts& checked(SpeechRecognizer::Parts& parts) {
    if (!parts.speech_service || !parts.database || !parts.input || !parts.clipboard || !parts.app_tracker ||
        !parts.clock)
        throw std::invalid_argument("the dictation engine needs its speech service, store, input, clipboard, "
                                    "application tracker and clock");
    return parts;
}

} // namespace

SpeechRecognizer::SpeechRecognizer(Callback callback_, Parts parts)
    : callback(std::move(callback_)), database(*checked(parts).database), app_tracker(std::move(parts.app_tracker)),
      parts_(std::move(parts)) {

    if (parts_.speech_config.subscription_key.empty() && parts_.speech_key_required)
        throw MissingSettingError("speech_key", "The speech key is not set: the setting speech_key is empty.");
    speech_config = parts_.speech_config;
    speech_config.region = service_region;
    speech_config.recognition_language = "en-US";

    try {
        synthesizer = parts_.speech_service->create_synthesizer(speech_config);
    } catch (...) {
        // Listening works without it; reading aloud then says that it is unavailable.
        synthesizer.reset();
    }

    clock_ = parts_.clock;
    input_ = parts_.input;
    clipboard_ = parts_.clipboard;
    user_input_ = parts_.user_input;
    stats_ = UsageStats{};
    retry_count_ = 0;
}

SpeechRecognizer::~SpeechRecognizer() {
    std::vector<Reconnection> pending;
    {
        std::lock_guard lock(reconnect_mutex_);
        closing_ = true;
        pending.swap(reconnections_);
    }
    reconnect_wake_.notify_all();
    for (auto& reconnection : pending)
        reconnection.thread.join();
    try {
        stop();
    } catch (...) {
        get_logger().log_exception(std::current_exception(), "stopping speech recognition");
    }
    // Once the recognizer is gone no handler can post any more, so the dispatcher can be shut down.
    speech_recognizer_.reset();
    dispatcher_.shut_down();
}

void SpeechRecognizer::start(bool reset_retries) {
    assert_gui_thread();
    std::lock_guard lock(lifecycle_mutex_);
    start_locked(reset_retries);
}

void SpeechRecognizer::start_locked(bool reset_retries) {
    try {
        if (reset_retries)
            retry_count_ = 0;
        running = true;
        {
            std::lock_guard lock(stats_mutex_);
            if (!stats_.session_start)
                stats_.session_start = clock_->now();
        }
        if (reset_retries)
            callback("Starting Azure Speech Recognition...");

        auto recognizer = parts_.speech_service->create_recognizer(speech_config);
        // The client's thread only queues the event: the handling, typing included, runs on the event thread.
        recognizer->on_recognized([this](const speech::RecognitionResult& event) {
            dispatcher_.post([this, event] { handle_result(event); });
        });
        recognizer->on_canceled([this](const speech::RecognitionResult& event) {
            dispatcher_.post([this, event] { _handle_cancellation(event); });
        });
        speech_recognizer_ = std::move(recognizer);
        speech_recognizer_->start_continuous_recognition();

        if (reset_retries)
            callback("Ready to recognize speech");
    } catch (...) {
        callback("Error initializing Azure Speech: " + current_error());
        running = false;
        throw;
    }
}

void SpeechRecognizer::stop() {
    assert_gui_thread();
    std::lock_guard lock(lifecycle_mutex_);
    if (!running.exchange(false))
        return;
    if (!speech_recognizer_)
        return;
    // A service ends the utterance in progress when it stops and sends its text; those words are the user's too.
    finishing_ = true;
    speech_recognizer_->stop_continuous_recognition();
    dispatcher_.wait_until_idle();
    finishing_ = false;
    std::lock_guard stats_lock(stats_mutex_);
    if (stats_.session_start) {
        stats_.total_time += clock_->now() - *stats_.session_start;
        stats_.session_start.reset();
    }
}

void SpeechRecognizer::_handle_cancellation(const speech::RecognitionResult& event) {
    callback("Recognition canceled: " + speech::to_string(event.reason));
    if (event.key_refused)
        callback("The speech service refused the key: the speech key or its region is wrong. The key is the setting "
                 "speech_key (OZMI_SPEECH_KEY); the region is in the host name of speech_endpoint "
                 "(OZMI_SPEECH_ENDPOINT).");
    if (!running)
        return;
    if (retry_count_ < max_retries) {
        const int attempt = ++retry_count_;
        callback("Connection lost. Retrying in " + std::to_string(RETRY_WAIT.count()) + "s... (Attempt " +
                 std::to_string(attempt) + "/" + std::to_string(max_retries) + ")");
        schedule_reconnection();
    } else {
        callback("Max retries reached. Please restart the application.");
        running = false;
    }
}

void SpeechRecognizer::schedule_reconnection() {
    std::lock_guard lock(reconnect_mutex_);
    if (closing_)
        return;
    std::erase_if(reconnections_, [](Reconnection& finished) {
        if (!*finished.done)
            return false;
        finished.thread.join();
        return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Fixed before the thread starts, so that the wait ends RETRY_WAIT after the cancellation whenever the thread
    // gets to run.
    const auto deadline = clock_->now() + RETRY_WAIT;
    std::thread thread([this, done, deadline] {
        {
            std::unique_lock wait_lock(reconnect_mutex_);
            if (clock_->wait_until(wait_lock, reconnect_wake_, deadline, [this] { return closing_; })) {
                *done = true;
                return;
            }
        }
        {
            std::lock_guard lifecycle(lifecycle_mutex_);
            // The user may have stopped during the wait; then listening stays off.
            if (running) {
                try {
                    start_locked(false);
                } catch (...) {
                    callback("Retry failed: " + current_error());
                }
            }
        }
        *done = true;
    });
    reconnections_.push_back({std::move(thread), std::move(done)});
}

void SpeechRecognizer::wait_for_reconnections() {
    for (;;) {
        std::vector<Reconnection> scheduled;
        {
            std::lock_guard lock(reconnect_mutex_);
            scheduled.swap(reconnections_);
        }
        if (scheduled.empty())
            return;
        // Joined without the lock, which every waiting reconnection needs to end. A cancellation handled meanwhile
        // may schedule another, which the next round waits for.
        for (Reconnection& reconnection : scheduled)
            reconnection.thread.join();
    }
}

void SpeechRecognizer::handle_result(const speech::RecognitionResult& event) {
    const bool last_words = !running && finishing_;
    if (!running && !last_words)
        return;
    try {
        const std::string& text = event.text;
        // The one decoding of the utterance: its words, its command and its length all come from it.
        const std::u32string code_points = decode_utf8(text);
        const auto step_done = [this](UtteranceStep step) {
            if (parts_.step_done)
                parts_.step_done(step);
        };
        // A text of white space only has no words: one pass finds both.
        const std::vector<std::string> words = split_words(code_points);
        if (words.empty())
            return;
        if (const auto command = last_words ? std::nullopt : detect_command(code_points)) {
            if (execute_command(command->name, command->arguments))
                return;
        }
        step_done(UtteranceStep::command_checked);

        const std::vector<std::string> names = app_tracker->get_all_open_applications();
        step_done(UtteranceStep::applications_listed);
        database.save_speech(text, names);
        step_done(UtteranceStep::saved);

        {
            std::lock_guard lock(stats_mutex_);
            stats_.characters_typed += static_cast<long long>(code_points.size());
            stats_.words_typed += static_cast<long long>(words.size());
            stats_.api_calls += 1;
        }
        step_done(UtteranceStep::counted);
        if (writing_enabled && !last_words)
            type_words(code_points);
        callback("Recognized: " + text);
        if (parts_.track_first_dictation_complete)
            parts_.track_first_dictation_complete(static_cast<long long>(words.size()));
        update_usage_display();
    } catch (...) {
        callback("Error handling result: " + current_error());
    }
}

namespace {

// The pause before a word. The checks before the word (the held keys, the fail-safe's look at the pointer) run in
// its last part, so that their round trip to the window system, which cost more than the word's keys, does not
// hold the word up; what they see is that much older, and the input back-end's look at the pointer holds for
// longer than that. Each pause is also made up for the last one's overrun: a sleep ends some tenths of a
// millisecond late, which over a long dictation came to more time than the words' own keys took (measured). A
// pause is never cut by more than MAKE_UP, so a stall of the machine is not made up with words typed back to back.
class WordPause {
public:
    // Sleeps until the checks are due.
    void begin() {
        due_ = std::chrono::steady_clock::now() + SpeechRecognizer::WORD_PAUSE - std::min(overrun_, MAKE_UP);
        std::this_thread::sleep_until(due_ - CHECKS_AHEAD);
    }
    // Sleeps until the word is due.
    void end() {
        std::this_thread::sleep_until(due_);
        overrun_ = std::chrono::steady_clock::now() - due_;
    }

private:
    static constexpr std::chrono::steady_clock::duration MAKE_UP = std::chrono::milliseconds(1);
    static constexpr std::chrono::steady_clock::duration CHECKS_AHEAD = std::chrono::microseconds(500);
    std::chrono::steady_clock::time_point due_;
    std::chrono::steady_clock::duration overrun_{};
};

} // namespace

void SpeechRecognizer::type_words(std::u32string_view code_points) {
    // Control characters would reach the program as commands (a terminal reads U+0003 as Ctrl+C); the store
    // keeps them as recognised.
    const std::u32string typeable = typeable_text(code_points);
    const std::vector<std::u32string_view> words = word_views(typeable);
    if (words.empty())
        return;
    // Taken before anything is typed: an utterance cut short leaves nothing for the next one to follow.
    const std::optional<LastTyping> last = take_last_typing();
    LastTyping typing{std::nullopt, {}, writing_enabled.times_switched_off(), std::nullopt};
    // Keys the layout lacks are bound for the whole utterance at once: every keyboard-mapping change holds up
    // the desktop.
    input_->prepare_text(typeable);
    WordPause pause;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0)
            pause.begin();
        // Stopping listening, which quitting does too, ends the typing between two words.
        if (!running || !wait_for_released_modifiers())
            return;
        if (i > 0)
            pause.end();
        if (i == 0) {
            // Read once the keys are let go: the user may have switched windows meanwhile.
            typing.window = input_->focused_window();
            typing.ended = clock_->now();
            // Recognition ends an utterance at every pause, so two sentences spoken in a row arrive as two.
            if (follows_with_space(last, typing, words[0]))
                input_->press_key("space");
        }
        input_->type_typeable_text(words[i]);
        if (i + 1 < words.size())
            input_->press_key("space");
    }
    typing.ended = clock_->now();
    // Once the server has handled the last key, so that none of Ozmi's own keys is taken for the user's.
    input_->wait_until_delivered();
    typing.user_input = user_input_mark();
    std::lock_guard lock(last_typing_mutex_);
    last_typing_ = typing;
}

std::optional<std::uint64_t> SpeechRecognizer::user_input_mark() {
    return user_input_ ? user_input_->mark() : std::nullopt;
}

bool SpeechRecognizer::follows_with_space(const std::optional<LastTyping>& last, const LastTyping& now,
                                          std::u32string_view first_word) {
    // A window that cannot be told (none on both sides) does not stop the join; one that could be told once only
    // does.
    if (!last || last->window != now.window || last->writing_switched_off != now.writing_switched_off)
        return false;
    // A clock set back leaves no age to go by.
    const auto age = now.ended - last->ended;
    if (age < std::chrono::system_clock::duration::zero() || age >= JOIN_WITHIN || attaches_to_preceding(first_word))
        return false;
    // A click or a key of the user's since then may have moved the caret, even within the same window. Like the
    // window, a desktop that does not say (none on both sides) does not stop the join. Read before the joining
    // space: from here on the keys are Ozmi's own.
    return last->user_input == user_input_mark();
}

std::optional<SpeechRecognizer::LastTyping> SpeechRecognizer::take_last_typing() {
    std::lock_guard lock(last_typing_mutex_);
    return std::exchange(last_typing_, std::nullopt);
}

bool SpeechRecognizer::wait_for_released_modifiers() {
    const auto deadline = std::chrono::steady_clock::now() + MODIFIER_WAIT;
    for (std::vector<std::string> held = input_->held_modifiers(); !held.empty(); held = input_->held_modifiers()) {
        if (!running)
            return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string keys;
            for (const auto& key : held)
                keys += (keys.empty() ? "" : "+") + key;
            callback("Not typed: " + keys + " was still held down after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(MODIFIER_WAIT).count()) +
                     " s, and would have turned the words into shortcuts. The phrase is stored.");
            return false;
        }
        std::this_thread::sleep_for(MODIFIER_POLL);
    }
    return true;
}

void SpeechRecognizer::update_usage_display() {
    callback(format_usage_block(usage_stats()));
}

UsageStats SpeechRecognizer::usage_stats() const {
    std::lock_guard lock(stats_mutex_);
    return stats_;
}

bool SpeechRecognizer::execute_command(const std::string& name, const CommandArguments& arguments) {
    try {
        const auto amount = [&] {
            const auto it = arguments.find("amount");
            return it != arguments.end() ? it->second : SCROLL_AMOUNT;
        };
        if (name == "enter") {
            input_->press_key("enter");
            callback("Command: Enter pressed");
        } else if (name == "scroll_up") {
            input_->scroll_wheel(amount());
            callback("Command: Scrolled up");
        } else if (name == "scroll_down") {
            input_->scroll_wheel(-amount());
            callback("Command: Scrolled down");
        } else if (name == "speak_selection") {
            const std::string text = _get_selected_text();
            if (!text.empty()) {
                _speak_text(text);
                callback("Command: Spoke selected text");
            } else {
                callback("Command: No selected text to speak");
            }
        } else {
            return false;
        }
    } catch (...) {
        callback("Error executing command '" + name + "': " + current_error());
    }
    // Whether or not it worked, a command may have changed what the next utterance would follow.
    take_last_typing();
    return true;
}

std::string SpeechRecognizer::_get_selected_text() {
    // Ctrl+C would interrupt a terminal's program, and an unchanged clipboard would read out what was copied
    // earlier; the primary selection has neither fault.
    if (const auto primary = clipboard_->get_primary_selection())
        return std::string(trim_unicode(*primary));
    return copy_selection_with_chord(*clipboard_, *input_, COPY_WAIT, callback);
}

void SpeechRecognizer::_speak_text(const std::string& text) {
    if (!synthesizer) {
        callback("Speech synthesizer unavailable");
        return;
    }
    // The handlers may run after the engine is gone, so they hold a copy of the callback, not the engine.
    const auto outcome = std::make_shared<SpeakOutcome>();
    try {
        synthesizer->speak_text_async(
            text,
            [report = callback, outcome](const std::string& error) {
                if (!outcome->fail(error))
                    report("Error speaking text: " + error);
            },
            [outcome] { outcome->start(); });
    } catch (...) {
        callback("Error speaking text: " + current_error());
        return;
    }
    if (const auto error = outcome->wait(SPEAK_OUTCOME_WAIT))
        callback("Error speaking text: " + *error);
}

} // namespace ozmi
