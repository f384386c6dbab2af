/*
 * Drives the dictation engine with whole utterances and checks what it types, stores, counts,
 * reports and reads aloud, using test doubles for the speech service, input, clipboard, desktop
 * tools and clock. A scripted recognition passes from the service's thread to the engine's own, so
 * a test flushes the service first and then waits for the engine before it looks at keys, messages
 * or rows. The engine's clock moves when a test advances it, while the pause between words takes
 * real time. The fixture makes its engine at first use, which lets a test change the parts
 * beforehand.
 */
#include "canned_tools.h"
#include "dictation/speech_recognizer.h"
#include "fakes/fake_http_server.h"
#include "platform/failsafe.h"
#include "recording_input_synthesizer.h"
#include "scripted_speech_service.h"
#include "fakes/settable_clock.h"
#include "speech/azure_synthesizer.h"
#include "support/message_log.h"
#include "support/test_support.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <algorithm>
#include <atomic>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>

namespace ozmi {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using std::chrono::system_clock;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using test::SettableClock;

// Distinctive enough that no message or log line would contain it by chance, so the substring
// searches in NeverShowsTheSpeechKey can only hit a real leak.
constexpr const char* SPEECH_KEY = "k3y0fTh1sT3stThatMustN3v3rB3Sh0wn";

// Collects what the engine reports, from whichever thread.
class Messages : public test::MessageLog {
public:
    // Makes the log callable. The tests hand it over through std::ref, so reports land in this
    // very object and not in a copy inside the engine.
    void operator()(const std::string& message) { add(message); }
};

// One row of speech_log as stored_rows() reads it; a NULL application name arrives here as an
// empty string.
struct StoredRow {
    std::string text;
    std::string applications;
};

// Fixture that owns every double and lends most of them to the engine as raw pointers, so each
// double must outlive the engine. The engine and the store are made lazily, by engine() and
// database().
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        log_file_ = test::log_into(temp_.path());
        // These canned answers describe a desktop with two applications: window 101 belongs to
        // process 4242, which the process table calls "Code", and wmctrl lists an xterm. Together
        // they give the "Code, xterm" that a stored utterance is expected to carry.
        tools_.answer("which xdotool", "/usr/bin/xdotool\n");
        tools_.answer("xdotool search --onlyvisible --class ", "101\n");
        tools_.answer("xdotool getwindowpid 101", "4242\n");
        tools_.answer("wmctrl -x -l", "0x01 0 xterm.XTerm host title\n");
        processes_.processes = {{4242, "Code"}};
    }

    void TearDown() override {
        // Ends the engine while the doubles it points to still exist. Where a test has already
        // reset it, this does nothing.
        engine_.reset();
    }

    // Makes the engine on the first call and returns the same one afterwards. Anything that
    // parts() copies, such as speech_key_, must therefore be changed before the first call; a test
    // that needs other parts fills engine_ itself.
    SpeechRecognizer& engine() {
        if (!engine_)
            engine_ = std::make_unique<SpeechRecognizer>(std::ref(messages_), parts());
        return *engine_;
    }

    // Builds a fresh set on each call, because Parts owns its application tracker and is moved
    // into the engine. The remaining doubles are shared by pointer, so several engines made in one
    // test record into the same input, clipboard and store.
    SpeechRecognizer::Parts parts() {
        SpeechRecognizer::Parts parts;
        parts.speech_service = &service_;
        // Creates the store on the first call, so the database file exists even when the engine's
        // constructor then refuses the parts.
        parts.database = &database();
        parts.input = &input_;
        parts.clipboard = &clipboard_;
        parts.app_tracker = std::make_unique<AppTracker>(
            OsFamily::Linux, AppTracker::Parts{&processes_, &tools_, make_tool_window_source(tools_), nullptr});
        // Only the key is set here; region and language keep their defaults, which
        // MakesOneConfigurationForTheRegionAndLanguage checks.
        parts.speech_config.subscription_key = speech_key_;
        parts.clock = &clock_;
        parts.track_first_dictation_complete = [this](long long words) {
            // The engine may call this hook from its own thread while the test reads the list
            // through dictation_words(), hence the lock on both sides.
            std::lock_guard lock(hook_mutex_);
            dictation_words_.push_back(words);
        };
        return parts;
    }

    // The store as start-up makes it, before the engine.
    Database& database() {
        if (!database_)
            database_ = std::make_unique<Database>((temp_ / "ozmi.db").string(), clock_);
        return *database_;
    }

    // Starts listening and hands {text} over as one recognised utterance; returns once it has been handled.
    void dictate(const std::string& text) {
        // A running engine is left as it is, so consecutive calls belong to one listening period.
        // After a stop this starts listening again, which is why tests of late results use say()
        // instead.
        if (!engine().running)
            engine().start();
        say(text);
    }

    // Hands over one utterance without starting the engine. The order of the two waits matters:
    // the service must have delivered the event before waiting for the engine's pending events
    // means anything, otherwise the wait could find nothing pending and return too early.
    void say(const std::string& text) {
        service_.recognize(text);
        service_.flush();
        engine().wait_for_pending_events();
    }

    std::vector<StoredRow> stored_rows() const {
        // Opens a connection of its own to the file, so it sees what the engine has committed and
        // not what its connection still holds back. Ordering by id gives the rows in the order
        // they were stored.
        SQLite::Database db((temp_ / "ozmi.db").string());
        SQLite::Statement query(db, "SELECT speech_text, COALESCE(application_name, '') FROM speech_log ORDER BY id");
        std::vector<StoredRow> rows;
        while (query.executeStep())
            rows.push_back({query.getColumn(0).getString(), query.getColumn(1).getString()});
        return rows;
    }

    std::vector<long long> dictation_words() {
        // Returns a copy made under the lock, which the caller can inspect while the hook goes on
        // adding.
        std::lock_guard lock(hook_mutex_);
        return dictation_words_;
    }

    // Lets a reconnection's wait run out on the engine's clock, and returns once the reconnection is over.
    void let_reconnection_wait_pass() {
        // The cancellation must have been handled, and the wait begun, before the clock moves. If
        // the clock were advanced first, a wait begun afterwards would count from the later time
        // and not run out. With no reconnection pending the whole helper has no effect on the
        // number of starts, so tests also use it to show that none follows.
        service_.flush();
        engine().wait_for_pending_events();
        clock_.advance(SpeechRecognizer::RETRY_WAIT);
        engine().wait_for_reconnections();
    }

    // Members are destroyed in reverse order, so the folder declared first goes last, after the
    // database and the engine that use files in it. engine_ stays at the end so that it goes
    // before everything it points to.
    test::TempDir temp_;
    std::string speech_key_ = SPEECH_KEY;
    std::filesystem::path log_file_;
    Messages messages_;
    test::ScriptedSpeechService service_;
    test::RecordingInputSynthesizer input_;
    test::CannedClipboard clipboard_;
    test::CannedToolRunner tools_;
    test::CannedProcessTable processes_;
    SettableClock clock_;
    // Guards dictation_words_, which the hook fills and dictation_words() copies.
    std::mutex hook_mutex_;
    std::vector<long long> dictation_words_;
    std::unique_ptr<Database> database_;
    std::unique_ptr<SpeechRecognizer> engine_;
};

// The usage report exactly as the engine sends it, as one message with a leading line break. The
// total is passed in already written out, such as "1:02:03", so the expected text does not depend
// on format_total_time().
std::string usage_block(long long characters, long long words, long long calls, const std::string& total) {
    return "\n--- Usage Statistics ---\nCharacters typed: " + std::to_string(characters) +
           "\nWords typed: " + std::to_string(words) + "\nAPI calls: " + std::to_string(calls) +
           "\nTotal time: " + total + "\n----------------------";
}

TEST_F(Engine, RefusesToStartWithoutASpeechKeyAndNamesTheSetting) {
    // Must come before parts(), which copies the key into the configuration.
    speech_key_.clear();
    try {
        SpeechRecognizer refused(std::ref(messages_), parts());
        FAIL() << "the engine was made without a key";
    } catch (const MissingSettingError& error) {
        EXPECT_EQ(error.setting(), "speech_key");
        EXPECT_THAT(error.what(), HasSubstr("speech key is not set"));
    }
    // The store comes first in the order of construction.
    EXPECT_TRUE(std::filesystem::exists(temp_ / "ozmi.db"));
    // The refusal comes before the service is asked for a recognizer.
    EXPECT_EQ(service_.recognizers_made(), 0);
}

// The engine makes none of its parts: a wiring that forgets one fails as it is made, not at the first utterance.
TEST_F(Engine, RefusesEveryMissingPartBeforeReportingAnything) {
    // Each case removes one part from an otherwise complete set, so an exception can only come
    // from that part.
    const struct {
        const char* part;
        std::function<void(SpeechRecognizer::Parts&)> leave_out;
    } cases[] = {
        {"speech service", [](auto& p) { p.speech_service = nullptr; }},
        {"store", [](auto& p) { p.database = nullptr; }},
        {"input", [](auto& p) { p.input = nullptr; }},
        {"clipboard", [](auto& p) { p.clipboard = nullptr; }},
        {"application tracker", [](auto& p) { p.app_tracker.reset(); }},
        {"clock", [](auto& p) { p.clock = nullptr; }},
    };
    for (const auto& [part, leave_out] : cases) {
        // A fresh set for each case: the previous one was moved away, and its missing part must
        // not carry over.
        SpeechRecognizer::Parts incomplete = parts();
        leave_out(incomplete);
        EXPECT_THROW(SpeechRecognizer(std::ref(messages_), std::move(incomplete)), std::invalid_argument) << part;
    }
    // Checked after all the cases, so a single message from one of the refused constructors would
    // show.
    EXPECT_THAT(messages_.all(), IsEmpty());
    EXPECT_EQ(service_.recognizers_made(), 0);
}

TEST_F(Engine, MakesOneConfigurationForTheRegionAndLanguage) {
    engine().start();
    const speech::SpeechConfig config = service_.last_config();
    EXPECT_EQ(config.subscription_key, SPEECH_KEY);
    EXPECT_EQ(config.region, "eastus");
    EXPECT_EQ(config.recognition_language, "en-US");
    EXPECT_TRUE(engine().has_synthesizer());
    // The exact list also shows that start() reports nothing between its greeting and being ready.
    EXPECT_THAT(messages_.all(), ElementsAre("Starting Azure Speech Recognition...", "Ready to recognize speech"));
    EXPECT_TRUE(engine().running);
}

TEST_F(Engine, AFailedStartReportsClearsRunningAndPassesTheErrorOn) {
    // Makes the next start fail and leaves later ones alone.
    service_.fail_next_starts(1, "no microphone");
    // The caller gets the exception although the failure is also reported as a message; the checks
    // below cover the message and the cleared flag.
    EXPECT_THROW(engine().start(), speech::SpeechError);
    EXPECT_FALSE(engine().running);
    EXPECT_THAT(messages_.all(),
                ElementsAre("Starting Azure Speech Recognition...", "Error initializing Azure Speech: no microphone"));
}

TEST_F(Engine, TypesHelloWorldWordByWordWithAPauseAndSingleSpaces) {
    engine().writing_enabled = true;
    dictate("Hello world.");
    dictate("Again");

    // The space between the utterances is a key press of its own, sent before "Again". "world."
    // ends without one, so an utterance leaves no trailing space behind.
    EXPECT_THAT(input_.recorded(),
                ElementsAre("type:Hello", "key:space", "type:world.", "key:space", "type:Again"));
    // Action 1 is the space after "Hello" and action 2 the word "world.", so the difference
    // between their times is the pause before the second word.
    const auto actions = input_.actions();
    EXPECT_GE(actions[2].when - actions[1].when, 50ms) << "the second word follows a 0.05 s pause";
    EXPECT_THAT(messages_.all(), ::testing::Contains("Recognized: Hello world."));
    EXPECT_EQ(stored_rows().front().text, "Hello world.");
    EXPECT_EQ(stored_rows().front().applications, "Code, xterm");
    // The hook runs for each of the two utterances and gets that utterance's own words, 2 and then
    // 1, not the running total of 3.
    EXPECT_THAT(dictation_words(), ElementsAre(2, 1));
}

TEST_F(Engine, WritingModeOffStoresAndCountsButTypesNothing) {
    engine().writing_enabled = false;
    dictate("Hello world.");
    EXPECT_THAT(input_.recorded(), IsEmpty());
    ASSERT_EQ(stored_rows().size(), 1u);
    const auto messages = messages_.all();
    const auto recognized = std::find(messages.begin(), messages.end(), "Recognized: Hello world.");
    ASSERT_NE(recognized, messages.end());
    ASSERT_NE(recognized + 1, messages.end());
    // The usage report must directly follow the recognition message. "Hello world." gives 12
    // characters, the space and the full stop included, 2 words and 1 call; nothing typed does not
    // mean nothing counted.
    EXPECT_EQ(*(recognized + 1), usage_block(12, 2, 1, "0:00:00"));
}

TEST_F(Engine, SplitsAtAnyWhiteSpaceAndCountsUnicodeCharacters) {
    // Characters are Unicode code points and include the white space that typing drops. The first
    // text has 2 + 4 + 1 + 3 + 1 + 4 + 1 + 3 + 2 = 21. In the second, each of ü, ß, 日 and 😀 counts
    // as one whatever its length in bytes, and the dash and the emoji each count as a word, which
    // makes 19 characters and 5 words.
    const struct {
        std::string text;
        std::vector<std::string> typed;
        long long characters, words;
    } cases[] = {
        {"  line one\nline\ttwo  ",
         {"type:line", "key:space", "type:one", "key:space", "type:line", "key:space", "type:two"},
         21,
         4},
        {"Grüße, ωmega — 日本 😀",
         {"type:Grüße,", "key:space", "type:ωmega", "key:space", "type:—", "key:space", "type:日本", "key:space",
          "type:😀"},
         19,
         5},
        {"single", {"type:single"}, 6, 1},
    };
    engine().writing_enabled = true;
    // The engine's counters run on through the loop, so the expected values are sums: 21, 40 and
    // 46 characters, and 4, 9 and 10 words.
    long long characters = 0, words = 0;
    for (const auto& [text, typed, case_characters, case_words] : cases) {
        input_.clear();
        // Long enough after the last case that this one does not follow it as a sentence.
        clock_.advance(SpeechRecognizer::JOIN_WITHIN);
        dictate(text);
        EXPECT_THAT(input_.recorded(), ElementsAreArray(typed)) << text;
        characters += case_characters;
        words += case_words;
        EXPECT_EQ(engine().usage_stats().characters_typed, characters) << text;
        EXPECT_EQ(engine().usage_stats().words_typed, words) << text;
    }
}

TEST_F(Engine, StoresControlCharactersAsRecognisedButNeverTypesThem) {
    engine().writing_enabled = true;
    // U+0085 counts as white space in Unicode, yet it is dropped here without splitting the word,
    // so "right" and "here" stay joined. The third word consists of control characters alone and
    // vanishes together with its space, leaving a single space before "done".
    const std::string text = "Stop\u0003 right\x1b[31m\u0085here \x7f\x07 done";
    dictate(text);
    EXPECT_THAT(input_.recorded(), ElementsAre("type:Stop", "key:space", "type:right[31mhere", "key:space", "type:done"));
    EXPECT_EQ(stored_rows().front().text, text);
    EXPECT_THAT(messages_.all(), ::testing::Contains("Recognized: " + text));
    // The full text counts: 4 + 1 for "Stop" and its control character, 1 space, 15 up to "here",
    // 1 space, 2 control characters, 1 space and 4 for "done".
    EXPECT_EQ(engine().usage_stats().characters_typed, 29) << "the counters count what was recognised";
}

TEST_F(Engine, AHeldModifierKeyHoldsTypingBackUntilItIsLetGo) {
    engine().writing_enabled = true;
    // Written by the hook on the engine's thread and read by the test, hence atomic.
    std::atomic<bool> typed_while_held{false};
    input_.on_action([&](const std::string&) {
        if (!input_.held_modifiers().empty())
            typed_while_held = true;
    });
    input_.hold({"Shift", "Ctrl"});
    // dictate() does not return until the utterance is handled, so the keys have to be let go from
    // another thread. The 300 ms is well inside the 3 s after which typing is given up.
    std::thread finger([&] {
        std::this_thread::sleep_for(300ms);
        input_.hold({});
    });
    dictate("Hello world.");
    finger.join();
    EXPECT_EQ(input_.typed(), "Hello world.");
    EXPECT_FALSE(typed_while_held);
    // The wait ended in time, so no message about giving up may appear.
    EXPECT_EQ(messages_.count_starting("Not typed"), 0u);
}

TEST_F(Engine, AKeyStillHeldAfterThreeSecondsLeavesThePhraseStoredAndCountedButNotTyped) {
    engine().writing_enabled = true;
    // Nobody lets this key go, so dictate() returns only once the engine has given up waiting.
    input_.hold({"Ctrl"});
    dictate("held for good");
    EXPECT_THAT(input_.recorded(), IsEmpty());
    EXPECT_EQ(stored_rows().size(), 1u);
    EXPECT_EQ(engine().usage_stats().api_calls, 1);
    EXPECT_EQ(messages_.count_starting("Not typed: Ctrl was still held down after 3 s"), 1u);
    // Giving up on a held key is not an error: the utterance is still reported as recognised,
    // unlike the fail-safe case further down.
    EXPECT_TRUE(messages_.has("Recognized: held for good"));

    // A key pressed in the middle of a phrase stops it before the next word.
    input_.hold({});
    // Presses Super as soon as "one" has been typed. The space after it still goes out, but the
    // check before "two" finds the key held, so the recording ends with that space.
    input_.on_action([&](const std::string& what) {
        if (what == "type:one")
            input_.hold({"Super"});
    });
    say("one two three");
    EXPECT_THAT(input_.recorded(), ElementsAre("type:one", "key:space"));
    EXPECT_EQ(messages_.count_starting("Not typed: Super was still held down"), 1u);
}

TEST_F(Engine, StoppingWhileTypingWaitsEndsTheTypingWithoutAMessage) {
    engine().writing_enabled = true;
    engine().start();
    input_.hold({"Alt"});
    // Uses recognize() and flush() without waiting for the engine, because dictate() would sit out
    // the full 3 s and leave nothing to interrupt.
    service_.recognize("never typed");
    service_.flush();
    // Counted comes just before typed.
    ASSERT_TRUE(test::wait_until([&] { return engine().usage_stats().api_calls == 1; }));
    // Called while the engine's thread is still waiting for Alt. The stop has to end that wait,
    // and must not let the phrase be typed afterwards.
    engine().stop();
    engine().wait_for_pending_events();
    EXPECT_THAT(input_.recorded(), IsEmpty());
    EXPECT_EQ(messages_.count_starting("Not typed"), 0u) << "the wait ended at the stop, not after 3 s";
}

// What happens between two dictated utterances, and how the second is typed after the first.
struct JoinCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
    // underscores, as GoogleTest requires.
    const char* name;
    std::string first;
    // May be empty, in which case the second utterance follows the first directly.
    std::function<void(SpeechRecognizer&, test::RecordingInputSynthesizer&, SettableClock&)> between;
    std::string second;
    // Everything typed by the end, both utterances included. "world. How" means the second was
    // joined to the first with a space, "world.How" that it was typed afresh, and "\n" stands for
    // Enter.
    std::string typed;

    // GoogleTest finds this by its name and signature and prints the case by name in place of a
    // dump of its bytes.
    friend void PrintTo(const JoinCase& join_case, std::ostream* out) { *out << join_case.name; }
};

const JoinCase JOIN_CASES[] = {
    {"two_sentences", "Hello world.", {}, "How are you?", "Hello world. How are you?"},
    {"after_enter", "Hello world.", [](auto& engine, auto&, auto&) { engine.handle_result({{}, "Ozmi, press enter.", {}}); },
     "How are you?", "Hello world.\nHow are you?"},
    {"after_scrolling", "Hello world.", [](auto& engine, auto&, auto&) { engine.handle_result({{}, "Ozmi scroll down", {}}); },
     "How are you?", "Hello world.How are you?"},
    {"after_reading_aloud", "Hello world.",
     [](auto& engine, auto&, auto&) { engine.handle_result({{}, "Ozmi read this", {}}); }, "How are you?",
     "Hello world.How are you?"},
    {"another_window", "Hello world.", [](auto&, auto& input, auto&) { input.focus(2); }, "How are you?",
     "Hello world.How are you?"},
    {"focus_lost", "Hello world.", [](auto&, auto& input, auto&) { input.focus(std::nullopt); }, "How are you?",
     "Hello world.How are you?"},
    {"just_under_ten_minutes", "Hello world.", [](auto&, auto&, auto& clock) { clock.advance(10min - 1ms); },
     "How are you?", "Hello world. How are you?"},
    {"ten_minutes", "Hello world.", [](auto&, auto&, auto& clock) { clock.advance(10min); }, "How are you?",
     "Hello world.How are you?"},
    {"clock_set_back", "Hello world.", [](auto&, auto&, auto& clock) { clock.advance(-1s); }, "How are you?",
     "Hello world.How are you?"},
    {"comma", "I went home", {}, ", and then", "I went home, and then"},
    {"percent", "It rose by 5", {}, "% today.", "It rose by 5% today."},
    {"closing_parenthesis", "(see above", {}, ") and more", "(see above) and more"},
    {"closing_quote", "She said \u201Cyes", {}, "\u201D and left.", "She said \u201Cyes\u201D and left."},
    {"opening_quote", "He said:", {}, "\u201CNo.\u201D", "He said: \u201CNo.\u201D"},
    {"writing_mode_off_and_on", "Hello world.",
     [](auto& engine, auto&, auto&) {
         // Switching off and on at once, with no utterance in between, is already enough to forget
         // the first one.
         engine.writing_enabled = false;
         engine.writing_enabled = true;
     },
     "How are you?", "Hello world.How are you?"},
    {"an_utterance_while_writing_mode_is_off", "Hello world.",
     [](auto& engine, auto&, auto&) {
         engine.writing_enabled = false;
         // Stored but not typed, so the next utterance follows neither this one nor the one
         // before.
         engine.handle_result({{}, "Only stored.", {}});
         engine.writing_enabled = true;
     },
     "How are you?", "Hello world.How are you?"},
};

// Adds the parameter to the fixture, so each case gets an engine, a store and a clock of its own.
class JoiningUtterances : public Engine, public ::testing::WithParamInterface<JoinCase> {};

TEST_P(JoiningUtterances, TypesTheSecondAfterTheFirstAsTheCaseSays) {
    const JoinCase& join_case = GetParam();
    engine().writing_enabled = true;
    dictate(join_case.first);
    // Calling an empty std::function would throw std::bad_function_call.
    if (join_case.between)
        join_case.between(engine(), input_, clock_);
    dictate(join_case.second);
    EXPECT_EQ(input_.typed(), join_case.typed);
}

// Names each test after its case rather than after its index in the table.
INSTANTIATE_TEST_SUITE_P(Cases, JoiningUtterances, ::testing::ValuesIn(JOIN_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Counts every key and wheel turn of the recording input as its own, as the desktop's watcher sees Ozmi's keys
// too, plus the presses the test makes for the user; or says nothing, as where the desktop does not tell.
class CountingUserInput final : public UserInputWatcher {
public:
    // Reads the recording by reference, so keys typed after construction count too.
    explicit CountingUserInput(const test::RecordingInputSynthesizer& input) : input_(input) {}
    // Two marks are compared for equality, so any change between them means input that was not the
    // engine's. "Hello world." records three actions, so the mark after it is 3; one press by the
    // user makes it 4, and the next utterance is typed afresh.
    std::optional<std::uint64_t> mark() override {
        if (!watching)
            return std::nullopt;
        return input_.recorded().size() + user_presses;
    }
    // Neither of these two fields is guarded. Change them only between utterances, when dictate()
    // has waited until the engine is idle.
    bool watching = true;
    std::uint64_t user_presses = 0;

private:
    const test::RecordingInputSynthesizer& input_;
};

struct UserInputCase {
    const char* name;
    std::function<void(CountingUserInput&)> between;
    std::string typed;
};

TEST_F(Engine, AClickOrKeyOfTheUsersBetweenTwoUtterancesStartsTheSecondAfresh) {
    // In every case "Fine." is joined again: the utterance before it takes a new mark, so one
    // interruption affects only the utterance that comes right after it. Once watching has ended,
    // both marks are absent, and two absent marks count as the same.
    const UserInputCase cases[] = {
        {"nothing", [](auto&) {}, "Hello world. How are you? Fine."},
        {"a_press", [](auto& watcher) { ++watcher.user_presses; }, "Hello world.How are you? Fine."},
        {"three_presses", [](auto& watcher) { watcher.user_presses += 3; }, "Hello world.How are you? Fine."},
        // The watcher's connection went: one side with a mark and the other without is not the same.
        {"watching_ends", [](auto& watcher) { watcher.watching = false; }, "Hello world.How are you? Fine."},
    };
    for (const UserInputCase& user_case : cases) {
        SCOPED_TRACE(user_case.name);
        CountingUserInput watcher(input_);
        // The fixture's engine would lack the watcher, so each case builds its own. The old one
        // goes before the recording is cleared, and so cannot add to it.
        engine_.reset();
        input_.clear();
        SpeechRecognizer::Parts engine_parts = parts();
        engine_parts.user_input = &watcher;
        engine_ = std::make_unique<SpeechRecognizer>(std::ref(messages_), std::move(engine_parts));
        engine().writing_enabled = true;
        dictate("Hello world.");
        user_case.between(watcher);
        dictate("How are you?");
        dictate("Fine.");
        EXPECT_EQ(input_.typed(), user_case.typed);
        // The watcher belongs to this turn of the loop, and the engine holds a pointer to it, so
        // the engine must go first.
        engine_.reset();
    }
}

TEST_F(Engine, ADesktopThatDoesNotTellTheUsersInputLeavesTheJoinToTheOtherRules) {
    CountingUserInput watcher(input_);
    // Set before the first utterance, so neither has a mark. That is no difference, unlike the
    // "watching_ends" case above, where only the first has one.
    watcher.watching = false;
    SpeechRecognizer::Parts engine_parts = parts();
    engine_parts.user_input = &watcher;
    engine_ = std::make_unique<SpeechRecognizer>(std::ref(messages_), std::move(engine_parts));
    engine().writing_enabled = true;
    dictate("Hello world.");
    dictate("How are you?");
    EXPECT_EQ(input_.typed(), "Hello world. How are you?");
}

TEST_F(Engine, TheJoiningSpaceIsNeitherStoredNorCountedAndAPlatformThatCannotTellTheWindowStillJoins) {
    // The window is unknown for both utterances, which counts as unchanged. In the "focus_lost"
    // case it was known for the first and unknown for the second, and there the join is dropped.
    input_.focus(std::nullopt);
    engine().writing_enabled = true;
    dictate("Hello world.");
    dictate("How are you?");
    EXPECT_EQ(input_.typed(), "Hello world. How are you?");
    const auto rows = stored_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].text, "How are you?");
    // Twelve characters for each utterance. The joining space would make it 25 if it were counted.
    EXPECT_EQ(engine().usage_stats().characters_typed, 24);
    EXPECT_EQ(engine().usage_stats().words_typed, 5);
    EXPECT_EQ(messages_.all().back(), usage_block(24, 5, 2, "0:00:00"));

    // A phrase cut short by a held key leaves nothing for the next one to follow.
    input_.on_action([&](const std::string& what) {
        if (what == "type:Fine,")
            input_.hold({"Ctrl"});
    });
    // "Fine," is typed, then the hook holds Ctrl, and the wait before "thanks." runs out.
    say("Fine, thanks.");
    // The key has to be let go before the next utterance, which would otherwise be held back as
    // well.
    input_.hold({});
    input_.clear();
    say("Good.");
    // No space in front, although "Fine," was typed just before it: a phrase that was not finished
    // is not joined to.
    EXPECT_THAT(input_.recorded(), ElementsAre("type:Good."));
}

TEST_F(Engine, BlankResultsAreNeitherStoredNorCountedNorReported) {
    engine().writing_enabled = true;
    engine().start();
    // Drops the messages of the start, so that the list below has to stay empty.
    messages_.clear();
    // U+3000 is the ideographic space, three bytes in UTF-8. A test for ASCII white space alone
    // would take it for a word.
    for (const char* blank : {"", "   ", "\n\t", "\u3000"})
        say(blank);
    EXPECT_THAT(messages_.all(), IsEmpty());
    EXPECT_THAT(stored_rows(), IsEmpty());
    EXPECT_EQ(engine().usage_stats().api_calls, 0);
}

TEST_F(Engine, CountersAddUpAndTotalTimeGrowsOnlyAtStop) {
    engine().start();
    for (const char* text : {"Hello there.", "Fine.", "one two three four five sixth."})
        say(text);
    // 12 + 5 + 30 characters and 2 + 1 + 6 words over three calls.
    EXPECT_EQ(messages_.all().back(), usage_block(47, 9, 3, "0:00:00"));

    // The 900 ms show that the total is cut to whole seconds and not rounded up: 1:02:03, not
    // 1:02:04.
    clock_.advance(1h + 2min + 3s + 900ms);
    engine().stop();
    engine().update_usage_display();
    EXPECT_EQ(messages_.all().back(), usage_block(47, 9, 3, "1:02:03"));

    // A second period adds to the first.
    engine().start();
    // Added to the 1:02:03.9 of the first period, this gives one day and the same time of day. The
    // counters stay as they were, since nothing was said.
    clock_.advance(24h);
    engine().stop();
    engine().update_usage_display();
    EXPECT_EQ(messages_.all().back(), usage_block(47, 9, 3, "1 day, 1:02:03"));
}

TEST(TotalTime, WritesHoursMinutesSecondsAndDays) {
    // Fractions of a second are dropped, hours take no leading zero, and the day part appears from
    // 24 h on, in the singular for one day. A negative duration is split with the days rounded
    // down: -1 s is -1 day plus 23:59:59.
    const struct {
        system_clock::duration duration;
        const char* text;
    } cases[] = {
        {0s, "0:00:00"},
        {999ms, "0:00:00"},
        {59s, "0:00:59"},
        {1h + 2min + 3s, "1:02:03"},
        {23h + 59min + 59s, "23:59:59"},
        {24h, "1 day, 0:00:00"},
        {26h + 3min + 4s, "1 day, 2:03:04"},
        {48h, "2 days, 0:00:00"},
        {-1s, "-1 day, 23:59:59"},
    };
    for (const auto& [duration, text] : cases)
        EXPECT_EQ(format_total_time(duration), text);
}

TEST_F(Engine, IgnoresARecognitionThatArrivesAfterStop) {
    dictate("first");
    engine().stop();
    messages_.clear();
    // Goes through say(), because dictate() would start listening again and the words would no
    // longer be late.
    say("late words");
    EXPECT_THAT(messages_.all(), IsEmpty());
    EXPECT_EQ(stored_rows().size(), 1u);
}

// The service sends the words still being spoken when listening stops; they are kept and counted, but neither
// typed nor obeyed, since the user has stopped listening.
TEST_F(Engine, TheWordsSpokenAsListeningStopsAreStoredButNotTypedOrObeyed) {
    dictate("first");
    input_.clear();
    // Arranges for the words to be delivered as the stop takes place, rather than before or after
    // it.
    service_.recognize_at_stop("last words");
    engine().stop();
    // Checked straight after stop() without a further wait, so stop() must not return before the
    // last words have been handled.
    EXPECT_TRUE(messages_.has("Recognized: last words"));
    ASSERT_EQ(stored_rows().size(), 2u);
    EXPECT_EQ(stored_rows().back().text, "last words");

    engine().start();
    // A command at this moment is stored as plain text, hence the third row, and its Enter key is
    // not pressed.
    service_.recognize_at_stop("Ozmi enter");
    engine().stop();
    EXPECT_EQ(stored_rows().size(), 3u);
    EXPECT_THAT(input_.recorded(), IsEmpty()) << "nothing typed, no key pressed";
}

TEST_F(Engine, ReconnectsFiveTimesThenGivesUpOnTheSixthCancellation) {
    engine().start();
    // The user's start is the first, so after reconnection n the service has seen n + 1 starts,
    // six in the end.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        service_.cancel();
        let_reconnection_wait_pass();
        ASSERT_TRUE(test::wait_until([&] { return service_.starts() == attempt + 1; }, 5s)) << attempt;
        EXPECT_TRUE(
            messages_.has("Connection lost. Retrying in 1s... (Attempt " + std::to_string(attempt) + "/5)"));
    }
    // A reconnection neither greets the user again nor resets the count.
    EXPECT_EQ(messages_.count_starting("Ready to recognize speech"), 1u);
    // A reconnection that works does not give the attempts back; only a start by the user does, as
    // the end of this test shows.
    EXPECT_EQ(engine().retry_count(), 5);

    service_.cancel();
    ASSERT_TRUE(messages_.wait_for("Max retries reached. Please restart the application."));
    EXPECT_EQ(messages_.count_starting("Recognition canceled: ResultReason.Canceled"), 6u);
    EXPECT_FALSE(engine().running);
    // Gives a wrongly scheduled reconnection the chance to run, so that the unchanged number of
    // starts proves something.
    let_reconnection_wait_pass();
    EXPECT_EQ(service_.starts(), 6) << "no seventh start";

    // A user start gives five reconnections again.
    engine().start();
    service_.cancel();
    let_reconnection_wait_pass();
    // The user's start is the seventh and its reconnection the eighth.
    ASSERT_TRUE(test::wait_until([&] { return service_.starts() == 8; }, 5s));
    EXPECT_TRUE(messages_.has("Connection lost. Retrying in 1s... (Attempt 1/5)"));
}

TEST_F(Engine, AStopDuringTheReconnectionWaitKeepsListeningOff) {
    engine().start();
    service_.cancel();
    // Makes sure the wait has begun. A stop before the cancellation was handled would test another
    // case, that of ACancellationAfterTheUserStoppedOnlyReports.
    ASSERT_TRUE(messages_.wait_for("Connection lost. Retrying in 1s... (Attempt 1/5)"));
    engine().stop();
    let_reconnection_wait_pass();
    EXPECT_FALSE(engine().running);
    EXPECT_EQ(service_.starts(), 1);
}

TEST_F(Engine, AFailedReconnectionReportsTwiceAndEndsListening) {
    engine().start();
    // Set after the first start has succeeded, so the failure hits the reconnection.
    service_.fail_next_starts(1, "network unreachable");
    service_.cancel();
    let_reconnection_wait_pass();
    ASSERT_TRUE(messages_.wait_for("Retry failed: network unreachable", 5s));
    const auto messages = messages_.all();
    // The start itself reports first and the reconnection that called for it second, so one
    // failure gives two messages in this order.
    EXPECT_THAT(
        std::vector(messages.end() - 2, messages.end()),
        ElementsAre("Error initializing Azure Speech: network unreachable", "Retry failed: network unreachable"));
    EXPECT_FALSE(engine().running);
    let_reconnection_wait_pass();
    // The failed attempt counts as a start. No further one follows, although only one of the five
    // reconnections was used.
    EXPECT_EQ(service_.starts(), 2);
}

TEST_F(Engine, ACancellationAfterTheUserStoppedOnlyReports) {
    engine().start();
    engine().stop();
    messages_.clear();
    service_.cancel();
    ASSERT_TRUE(messages_.wait_for("Recognition canceled: ResultReason.Canceled"));
    // Lets a reconnection run if one had been scheduled, before the checks that there is none.
    let_reconnection_wait_pass();
    EXPECT_THAT(messages_.all(), ElementsAre("Recognition canceled: ResultReason.Canceled"));
    EXPECT_EQ(service_.starts(), 1);
}

TEST_F(Engine, ACommandUtteranceLeavesCountersStoreAndLogAlone) {
    engine().writing_enabled = true;
    dictate("Ozmi, press enter.");
    EXPECT_THAT(input_.recorded(), ElementsAre("key:enter"));
    EXPECT_TRUE(messages_.has("Command: Enter pressed"));
    // A command is reported under its own message, not as a recognition, and it leaves no row, no
    // count and no call of the dictation hook.
    EXPECT_EQ(messages_.count_starting("Recognized:"), 0u);
    EXPECT_THAT(stored_rows(), IsEmpty());
    EXPECT_EQ(engine().usage_stats().api_calls, 0);
    EXPECT_THAT(dictation_words(), IsEmpty());

    // Without a direction the wake word is dictated like any other word.
    input_.clear();
    // "scroll" needs "up" or "down" to be a command, so both words are typed and the utterance is
    // stored.
    dictate("Ozmi scroll");
    EXPECT_THAT(input_.recorded(), ElementsAre("type:Ozmi", "key:space", "type:scroll"));
    EXPECT_EQ(stored_rows().size(), 1u);
}

TEST_F(Engine, TheFailSafeFailsTypingAfterTheUtteranceIsStoredAndCounted) {
    enable_input_failsafe();
    engine().writing_enabled = true;
    // The top left corner of the screen, where the fail-safe makes an input action throw.
    input_.set_pointer(0, 0);
    dictate("Hello world.");
    EXPECT_EQ(stored_rows().size(), 1u);
    EXPECT_EQ(engine().usage_stats().api_calls, 1);
    // The recognition message comes after typing. The exception skips it, while the row and the
    // count, made before typing, remain.
    EXPECT_EQ(messages_.count_starting("Recognized:"), 0u);
    EXPECT_EQ(messages_.count_starting("Error handling result: Fail-safe triggered"), 1u);
    EXPECT_THAT(input_.recorded(), IsEmpty());

    // The next utterance is handled normally once the pointer has left the corner.
    input_.set_pointer(400, 300);
    dictate("Fine.");
    EXPECT_TRUE(messages_.has("Recognized: Fine."));
}

TEST_F(Engine, AnyScreenCornerTriggersTheFailSafeForCommandsToo) {
    enable_input_failsafe();
    engine().start();
    // The corners of a screen of 1920 by 1080, whose last pixel is at 1919, 1079.
    for (const auto& [x, y] : {std::pair{0, 0}, {1919, 0}, {0, 1079}, {1919, 1079}}) {
        messages_.clear();
        input_.set_pointer(x, y);
        say("Ozmi scroll down");
        // The command reports the failure itself, under its internal name, and neither a success
        // message nor a general error follows.
        EXPECT_THAT(messages_.all(),
                    ElementsAre(StartsWith("Error executing command 'scroll_down': Fail-safe triggered")))
            << x << "," << y;
    }
    EXPECT_THAT(input_.recorded(), IsEmpty());
}

TEST_F(Engine, RunsEveryCommandWithItsMessage) {
    engine().start();
    // The wake word is also accepted as "ozzy", in lower case and followed by a comma. Where an
    // utterance names two commands one of them wins: up before down, and Enter before reading
    // aloud, whatever their order in the sentence.
    const struct {
        const char* utterance;
        const char* action;
        const char* message;
    } cases[] = {
        {"Ozmi press enter", "key:enter", "Command: Enter pressed"},
        {"Ozmi scroll up", "wheel:600", "Command: Scrolled up"},
        {"ozzy, scroll down", "wheel:-600", "Command: Scrolled down"},
        {"Ozmi scroll up and down", "wheel:600", "Command: Scrolled up"},
        {"Ozmi read this and press enter", "key:enter", "Command: Enter pressed"},
    };
    for (const auto& [utterance, action, message] : cases) {
        input_.clear();
        messages_.clear();
        say(utterance);
        EXPECT_THAT(input_.recorded(), ElementsAre(action)) << utterance;
        EXPECT_THAT(messages_.all(), ElementsAre(message)) << utterance;
    }
    input_.clear();
    messages_.clear();
    // Called directly, since no utterance leads to an unknown name. The return value tells the
    // caller that nothing was run.
    EXPECT_FALSE(engine().execute_command("dance"));
    EXPECT_THAT(input_.recorded(), IsEmpty()) << "an unknown name does nothing";
    EXPECT_THAT(messages_.all(), IsEmpty());
}

class SpeakSelection : public Engine {
protected:
    // What a fresh engine on {service} reports for "Ozmi read this" with text selected, once it has
    // handled the utterance; {recognition} is the scripted service behind {service}'s recognizers.
    std::vector<std::string> read_aloud_through(speech::SpeechService& service,
                                                test::ScriptedSpeechService& recognition) {
        // Ends the fixture's engine, because the new one below uses the same input, clipboard and
        // store.
        engine_.reset();
        SpeechRecognizer::Parts p = parts();
        p.speech_service = &service;
        // Declared before the engine, so it is destroyed after it and can still take a message
        // during the engine's shutdown. A log of its own keeps the fixture's messages out of the
        // result.
        Messages messages;
        SpeechRecognizer engine(std::ref(messages), std::move(p));
        clipboard_.set_primary("some text");
        engine.start();
        // Only what the utterance itself causes is returned, not the messages of the start.
        messages.clear();
        recognition.recognize("Ozmi read this");
        recognition.flush();
        engine.wait_for_pending_events();
        return messages.all();
    }

    // Ctrl+C puts {selection} on the clipboard, as a focused application with that selection would.
    void select(std::optional<std::string> selection) {
        // The hook outlives this call, so it keeps its own copy of the selection. Without a
        // selection the chord is recorded but the clipboard stays as it was. A later select() puts
        // a new hook in place of this one.
        input_.on_action([this, selection](const std::string& what) {
            if (what == "combo:ctrl+c" && selection)
                clipboard_.set_contents(*selection);
        });
    }
};

// Quotes, backticks, shell expansions, non-ASCII letters and a final line break are all things
// that a careless save and restore would change. The clipboard has to come back equal to this,
// byte for byte.
const std::string SECRET = "pasted password \"quoted\" `ticks` $(rm -rf ~) $env:PATH ünïcödé 😀\r\n";

TEST_F(SpeakSelection, ReadsThePrimarySelectionWithoutPressingAKeyOrTouchingTheClipboard) {
    clipboard_.set_contents(SECRET);
    // The blanks around the words are trimmed before they are spoken.
    clipboard_.set_primary("  the selected words \n");
    dictate("Ozmi read the selection");
    EXPECT_THAT(input_.recorded(), IsEmpty()) << "no Ctrl+C may reach a terminal";
    EXPECT_THAT(service_.spoken(), ElementsAre("the selected words"));
    EXPECT_THAT(messages_.all(), ::testing::Contains("Command: Spoke selected text"));
    EXPECT_EQ(clipboard_.contents(), SECRET);
    EXPECT_THAT(clipboard_.writes(), IsEmpty());
    EXPECT_THAT(stored_rows(), IsEmpty());
}

TEST_F(SpeakSelection, AnEmptyPrimarySelectionNeverReadsTheClipboardOut) {
    clipboard_.set_contents(SECRET);
    engine().start();
    // A primary selection that is empty or blank is different from having none at all. Here the
    // desktop has one, so the engine reports that nothing is selected and does not fall back on
    // Ctrl+C.
    for (const std::string primary : {"", " \n\t "}) {
        clipboard_.set_primary(primary);
        messages_.clear();
        say("Ozmi speak text");
        EXPECT_THAT(messages_.all(), ElementsAre("Command: No selected text to speak")) << '"' << primary << '"';
    }
    EXPECT_THAT(service_.spoken(), IsEmpty());
    EXPECT_THAT(input_.recorded(), IsEmpty());
    EXPECT_THAT(clipboard_.writes(), IsEmpty());
}

// A desktop without a primary selection: the copy chord, and only a clipboard that it changed is read aloud.
TEST_F(SpeakSelection, TheCopyChordSpeaksOnlyWhatItChangedOnTheClipboard) {
    // Without numbered changes the engine can only compare texts, so copying the same text again
    // looks like no change and nothing is spoken. With numbers the same copy is noticed and read
    // aloud, without its final line break.
    const struct {
        bool counted; // the platform numbers the clipboard's changes
        std::optional<std::string> copied;
        std::vector<std::string> spoken;
    } cases[] = {
        {true, "  the selected words \n", {"the selected words"}},
        {false, "  the selected words \n", {"the selected words"}},
        {true, std::nullopt, {}},
        {false, std::nullopt, {}},
        // Copying the very text the clipboard held still counts as a change where changes are numbered.
        {true, SECRET, {"pasted password \"quoted\" `ticks` $(rm -rf ~) $env:PATH ünïcödé 😀"}},
        {false, SECRET, {}},
    };
    // No primary selection exists, as opposed to an empty one, and this is what sends the engine
    // to the copy chord.
    clipboard_.set_primary(std::nullopt);
    engine().start();
    for (const auto& [counted, copied, spoken] : cases) {
        const std::string label = std::string(counted ? "counted, " : "compared, ") + copied.value_or("(nothing)");
        clipboard_.count_changes(counted);
        clipboard_.set_contents(SECRET);
        // writes() and spoken() keep growing through the cases, so each case looks only at what
        // was added. The test's own set_contents() is not recorded as a write; what remains is the
        // engine putting the old text back.
        const auto writes_before = clipboard_.writes().size();
        select(copied);
        input_.clear();
        messages_.clear();
        const auto spoken_before = service_.spoken().size();
        say("Ozmi read this");
        EXPECT_THAT(input_.recorded(), ElementsAre("combo:ctrl+c")) << label;
        const auto all_spoken = service_.spoken();
        // Takes the part of the list that this case has added.
        EXPECT_EQ(std::vector<std::string>(all_spoken.begin() + static_cast<std::ptrdiff_t>(spoken_before),
                                           all_spoken.end()),
                  spoken)
            << label;
        EXPECT_EQ(messages_.all().back(),
                  spoken.empty() ? "Command: No selected text to speak" : "Command: Spoke selected text")
            << label;
        EXPECT_EQ(clipboard_.contents(), SECRET) << label;
        // An unchanged clipboard is left alone: even writing back the same text would renumber it.
        EXPECT_EQ(clipboard_.writes().size(), writes_before + (spoken.empty() ? 0 : 1)) << label;
    }
}

TEST_F(SpeakSelection, NoCopyChordGoesToAFocusedTerminal) {
    clipboard_.set_primary(std::nullopt);
    clipboard_.set_contents(SECRET);
    clipboard_.set_focused_terminal("ConsoleWindowClass");
    // Arms the copy, so a chord sent by mistake would change the clipboard and be read aloud. The
    // empty recording then shows that it was not sent.
    select("would be copied");
    dictate("Ozmi read this");
    EXPECT_THAT(input_.recorded(), IsEmpty());
    EXPECT_THAT(service_.spoken(), IsEmpty());
    EXPECT_THAT(messages_.all(),
                ::testing::IsSupersetOf({"Selection not copied: the focused window is a terminal "
                                         "(ConsoleWindowClass), where Ctrl+C would interrupt the running program",
                                         "Command: No selected text to speak"}));
    EXPECT_THAT(clipboard_.writes(), IsEmpty());
}

TEST_F(SpeakSelection, AFailedCopyStillRestoresTheClipboard) {
    clipboard_.set_primary(std::nullopt);
    clipboard_.set_contents("keep me");
    engine().start();
    // Makes the chord itself throw, after the engine has saved the clipboard.
    input_.fail_with("the display is gone");
    messages_.clear();
    say("Ozmi read this");
    EXPECT_THAT(messages_.all(), ElementsAre("Error executing command 'speak_selection': the display is gone"));
    // Restored even though the copy failed. The engine cannot tell how far the chord got, so here
    // it writes the text back without a change having been seen.
    EXPECT_THAT(clipboard_.writes(), ElementsAre("keep me"));
}

TEST_F(SpeakSelection, AMissingClipboardToolFailsOnlyThisCommand) {
    engine().start();
    clipboard_.fail_with("cannot start xclip: No such file or directory");
    messages_.clear();
    say("Ozmi read the selection");
    // A second command in the same listening period shows that the failure ended the first command
    // and not the engine.
    say("Ozmi press enter");
    EXPECT_THAT(messages_.all(),
                ElementsAre("Error executing command 'speak_selection': cannot start xclip: No such file or directory",
                            "Command: Enter pressed"));
}

TEST_F(SpeakSelection, ReportsSynthesisProblemsBeforeTheCommandMessage) {
    // A problem with speaking does not turn the command into a failure: its usual message still
    // follows, after the report of the problem.
    const struct {
        std::function<void(test::ScriptedSpeechService&)> setup;
        std::vector<std::string> messages;
    } cases[] = {
        {[](auto& s) { s.fail_speaking("request refused"); },
         {"Error speaking text: request refused", "Command: Spoke selected text"}},
        {[](auto& s) { s.fail_speaking("playback failed", true); },
         {"Error speaking text: playback failed", "Command: Spoke selected text"}},
        {[](auto& s) { s.fail_synthesizer("no output device"); },
         {"Speech synthesizer unavailable", "Command: Spoke selected text"}},
    };
    for (const auto& [setup, expected] : cases) {
        // A service of its own for each case, so that one failure does not carry over to the next.
        // It is set up before the engine exists, since the engine may ask for its synthesizer
        // early.
        test::ScriptedSpeechService service;
        setup(service);
        EXPECT_THAT(read_aloud_through(service, service), ElementsAreArray(expected));
    }
}

// Recognition from the scripted service; read-aloud through the real synthesizer, against {endpoint}, into a
// speaker that only counts what it is given.
class RealReadAloud final : public speech::SpeechService {
public:
    // Keeps only a reference to the scripted service, which must outlive this object.
    RealReadAloud(test::ScriptedSpeechService& recognition, std::string endpoint)
        : recognition_(recognition), endpoint_(std::move(endpoint)) {}

    std::unique_ptr<speech::Recognizer> create_recognizer(const speech::SpeechConfig& config) override {
        return recognition_.create_recognizer(config);
    }
    std::unique_ptr<speech::Synthesizer> create_synthesizer(const speech::SpeechConfig& config) override {
        // Changes the endpoint in a copy and leaves the key, region and language as the engine
        // gave them, so the real synthesizer works with the engine's own configuration.
        speech::SpeechConfig to_fake = config;
        to_fake.synthesis_endpoint = endpoint_;
        // The speaker counts into this object, so the service has to outlive every synthesizer it
        // makes.
        return std::make_unique<speech::AzureSynthesizer>(to_fake, std::make_unique<Speaker>(clips_));
    }
    int clips() const { return clips_; }

private:
    class Speaker final : public speech::AudioOutput {
    public:
        explicit Speaker(std::atomic<int>& clips) : clips_(clips) {}
        // Drops the clip and does not call the error handler, so playback always looks successful.
        // The counter is atomic because the call may come from another thread than the one that
        // reads clips().
        void play(speech::WavClip, ErrorHandler) override { ++clips_; }

    private:
        std::atomic<int>& clips_;
    };

    test::ScriptedSpeechService& recognition_;
    std::string endpoint_;
    std::atomic<int> clips_{0};
};

// The audio literal contains zero bytes and needs its s suffix: without it the string would end at
// the first one. Its header is consistent with one sample: 0x26 = 38 bytes follow the RIFF size,
// 0x3e80 = 16000 samples a second at 2 bytes each make 0x7d00 = 32000 bytes a second, and the data
// part holds 2 bytes.
TEST_F(SpeakSelection, AFailedRequestIsReportedBeforeTheCommandMessage) {
    // 16 kHz, mono, 16-bit, one sample.
    const std::string wav = "RIFF\x26\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\x00\x7d\0\0\x02\0\x10\0data\x02\0\0\0\0\0"s;
    struct Case {
        const char* name;
        // Empty: nothing listens at the endpoint.
        std::optional<test::FakeHttpServer::Response> answer;
        // What the error says after "Error speaking text: Speech synthesis failed: "; empty: no error.
        std::string error;
    };
    // The delayed 503 matters for the order: if reading aloud did not wait for the answer, the
    // command message would overtake the error. The 200 with HTML shows that the status alone is
    // not enough and the body must be a WAV.
    const Case cases[] = {
        {"a refused key", test::FakeHttpServer::Response(401, "text/plain", ""),
         "authentication failed (HTTP 401); check the speech key and its region"},
        {"a slow failing service", test::FakeHttpServer::Response(503, "text/plain", "", 300ms),
         "the service answered HTTP 503"},
        {"an answer that is not audio", test::FakeHttpServer::Response(200, "text/html", "<html>oops</html>"),
         "not a WAV"},
        {"nobody listening", std::nullopt, "Could"},
        {"audio", test::FakeHttpServer::Response(200, "audio/wav", wav), ""},
    };
    for (const Case& c : cases) {
        // Made anew for each case and alive until the end of the turn, so it outlasts the engine
        // that sends requests to it. With no answer to give, it goes unused.
        test::FakeHttpServer tts;
        if (c.answer)
            tts.respond_with([&](const test::FakeHttpServer::Request&) { return *c.answer; });
        // Port 9 on the loopback: nothing listens there.
        RealReadAloud service(service_, c.answer ? tts.base_url() + "/cognitiveservices/v1"
                                                 : "http://127.0.0.1:9/cognitiveservices/v1");
        // The first argument is what the engine talks to; the second is the scripted service
        // behind it, through which the utterance is sent.
        const auto all = read_aloud_through(service, service_);
        if (c.error.empty()) {
            EXPECT_THAT(all, ElementsAre("Command: Spoke selected text")) << c.name;
            EXPECT_EQ(service.clips(), 1) << c.name << ": the audio went to the speaker first";
        } else {
            EXPECT_THAT(all, ElementsAre(AllOf(StartsWith("Error speaking text: Speech synthesis failed: "),
                                               HasSubstr(c.error)),
                                         "Command: Spoke selected text"))
                << c.name;
            // Neither an error page nor a refused request may reach the speaker.
            EXPECT_EQ(service.clips(), 0) << c.name;
        }
    }
}

TEST_F(Engine, HandlesEventsInOrderOnAThreadOfItsOwn) {
    engine().writing_enabled = true;
    std::mutex mutex;
    // Collects the id of each thread that performs an input action; one entry at the end means
    // that one thread did all the typing.
    std::set<std::thread::id> typing_threads;
    input_.on_action([&](const std::string&) {
        std::lock_guard lock(mutex);
        typing_threads.insert(std::this_thread::get_id());
    });
    engine().start();
    // Delivered back to back: the second and third wait until the first has been typed in full.
    service_.recognize("one two three");
    service_.recognize("four five");
    service_.recognize("six");
    // Returns once the service has delivered all three results, which can be long before they are
    // typed; the next wait covers the typing.
    service_.flush();
    engine().wait_for_pending_events();
    EXPECT_EQ(input_.typed(), "one two three four five six");
    // Read without the lock, which is fine here because the engine has no pending events left that
    // could type.
    EXPECT_EQ(typing_threads.size(), 1u);
    EXPECT_FALSE(typing_threads.count(std::this_thread::get_id()));
    EXPECT_FALSE(typing_threads.count(service_.thread_id())) << "typing never holds up the service's thread";
}

TEST_F(Engine, NeverShowsTheSpeechKey) {
    engine().writing_enabled = true;
    // Takes the engine through its failure paths as well: a refused start, then a successful one
    // inside dictate(), then a lost connection. Each of them writes messages that could carry the
    // configuration along.
    service_.fail_next_starts(1, "authentication failed");
    EXPECT_ANY_THROW(engine().start());
    dictate("Hello");
    service_.cancel();
    ASSERT_TRUE(messages_.wait_for("Connection lost. Retrying in 1s... (Attempt 1/5)"));
    engine().stop();
    for (const auto& message : messages_.all())
        EXPECT_THAT(message, ::testing::Not(HasSubstr(SPEECH_KEY)));
    // The log file is searched too, since it can hold details that are not shown to the user.
    EXPECT_THAT(test::read_file(log_file_), ::testing::Not(HasSubstr(SPEECH_KEY)));
}

TEST_F(Engine, DestructionDuringAReconnectionWaitEndsEveryThread) {
    engine().start();
    service_.cancel();
    ASSERT_TRUE(messages_.wait_for("Connection lost. Retrying in 1s... (Attempt 1/5)"));
    // The engine's clock never reaches the end of the wait: only the destruction can end it.
    engine_.reset();
    // The reset has returned by now, so the waiting thread was woken and ended rather than left to
    // run out its time.
    EXPECT_EQ(service_.starts(), 1) << "no reconnection outlives the engine";
}

} // namespace
} // namespace ozmi
