/*
 * Turns one group of utterances into stored tasks and actions with a chat model. A group enters
 * through _process_group, which leaves out blank utterances; _digest then asks the model, reads
 * the reply and stores the notes together with the processed marks. A reply cut off at the token
 * limit sends the group back through _digest in two halves. Failures come back as a GroupOutcome
 * that keeps refusals of the content apart from other failures, and a scheduled run hands the
 * refusals to _count_refusals. The stop flags are shared with the scheduler: once one is set, a
 * failed request is no longer held against its group.
 */
#include "ai/ai_processor.h"

#include "ai/prompt_builder.h"
#include "ai/reply_mapping.h"
#include "ai/reply_parser.h"
#include "base/text.h"
#include "base/config.h"
#include "base/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ozmi {

namespace {

using nlohmann::json;

constexpr const char* PROMPT_FILE_NAME = "ozmi_prompt.txt";

// Answers that say the service itself is out of reach for now (no answer, a refused key, a rate limit, a failing
// service): every other group of the run would fail the same way.
bool service_unavailable(const ChatError& error) {
    const long status = error.status();
    return status == 0 || status == 401 || status == 403 || status == 429 || status >= 500;
}

// Answers that refuse this request for what it holds (too long, not allowed), and replies that came but could not
// be read: sent again unchanged, the group fails the same way. Other refusals (a wrong address, say) are no fault
// of the group's and are not counted against it.
bool refused_for_content(const ChatError& error) {
    const long status = error.status();
    // No status is in both this set and the one of service_unavailable. One that is in neither,
    // such as 404, leaves the group waiting uncounted while the run goes on to its next group.
    return status == 400 || status == 413 || status == 422 || (status >= 200 && status < 300);
}

// The reply said it was cut off, or withheld, before its end: what it holds is no whole answer.
class UnfinishedReply : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The stored error of a set-aside group is shown in the DICTATION tab; a service may send a long message.
constexpr std::size_t KEPT_ERROR_CHARACTERS = 300;

std::string interval_text(const LocalDateTime& start, const LocalDateTime& end) {
    return time_text(start) + " to " + time_text(end);
}

} // namespace

AIProcessor::AIProcessor(Database& database_, LogFunction callback_, const Clock& clock_, AIProcessorParts parts_)
    : model(config().settings().chat_model), database(database_), callback(std::move(callback_)), clock(clock_),
      parts(std::move(parts_)) {
    const Settings settings = config().settings();
    if (settings.api_key.empty()) {
        _log("Warning: the OpenAI API key (setting api_key) is missing; AI processing is not available");
        // Returning here leaves client null, which is what is_available tests; the object itself
        // is complete and can still answer questions about the schedule.
        return;
    }
    try {
        // A throw here is reported and goes no further, so construction succeeds with client still
        // null, the same state as without a key.
        client = std::make_unique<ChatClient>(settings.api_key, settings.openai_base_url, parts.chat);
    } catch (const std::exception& error) {
        _log(std::string("Error initializing OpenAI client: ") + error.what());
    }
}

AIProcessor::~AIProcessor() {
    // The flags come before the wake-up and the cancel, so that a thread roused by either finds
    // them set and leaves its loop instead of starting more work.
    shutting_down = true;
    requests_cancelled = true;
    scheduler_running_flag = false;
    { std::lock_guard lock(wake_mutex); }
    // The empty locked block above lets a sleeper that has just checked the flags get into its
    // wait first. Without it the notification could fall between check and wait, and the join
    // below would last out the whole sleep step, up to a minute.
    wake.notify_all();
    // A request can take two minutes; the owner is going away now.
    if (client)
        client->cancel();
    // The functions that start threads check shutting_down under this same mutex, so no new thread
    // can appear once the joins have begun.
    std::lock_guard lock(thread_mutex);
    if (scheduler_thread.joinable())
        scheduler_thread.join();
    if (missed_run_thread.joinable())
        missed_run_thread.join();
}

// Takes no lock, and the scheduler and the missed-run pass can both be logging at once, so the
// callback has to cope with concurrent calls. An empty callback drops the message.
void AIProcessor::_log(const std::string& message) const {
    if (callback)
        callback(message);
}

// Must be called from inside a catch block, since the details come from std::current_exception().
// A throw while describing the exception is caught, so that the report does not replace the
// failure being handled.
void AIProcessor::_report_failure(const std::string& message) {
    _log(message);
    std::string trace;
    try {
        trace = describe_exception(std::current_exception());
    } catch (...) {
        trace = exception_message(std::current_exception());
    }
    _log(trace);
}

std::filesystem::path AIProcessor::_prompt_file_path() const {
    if (!parts.prompt_file.empty())
        return parts.prompt_file;
    const std::filesystem::path folder = LogPlacement::current().executable.parent_path();
    const std::filesystem::path beside = folder / PROMPT_FILE_NAME;
    // With an error code, exists() answers false for a place that cannot be examined instead of
    // throwing, and the search goes on.
    std::error_code ignored;
    if (std::filesystem::exists(beside, ignored))
        return beside;
    // For an executable in /usr/bin this gives /usr/share/ozmi/ozmi_prompt.txt. When neither file
    // exists the path beside the executable is returned, so the error logged on opening names that
    // one.
    const std::filesystem::path installed = folder.parent_path() / "share" / "ozmi" / PROMPT_FILE_NAME;
    return std::filesystem::exists(installed, ignored) ? installed : beside;
}

std::string AIProcessor::_generate_prompt_for_group() {
    // Read for every group, so that an edited prompt takes effect without a restart.
    try {
        const std::filesystem::path path = _prompt_file_path();
        // Binary mode keeps the line ends of the file as they are on every platform.
        std::ifstream file(path, std::ios::binary);
        if (!file)
            throw std::runtime_error("cannot open '" + path.string() + "': " + std::strerror(errno));
        std::ostringstream content;
        content << file.rdbuf();
        if (file.bad())
            throw std::runtime_error("cannot read '" + path.string() + "'");
        std::string text = std::move(content).str();
        if (!is_valid_utf8(text))
            throw std::runtime_error("'" + path.string() + "' is not UTF-8 text");
        return text;
    } catch (const std::exception& error) {
        // A prompt file that cannot be opened or is not UTF-8 does not fail the group: the request
        // goes out with the built-in prompt, and this message is the sign of it.
        _log(std::string("Error reading prompt file: ") + error.what());
        return std::string(FALLBACK_SYSTEM_PROMPT);
    }
}

// Gives nothing, after logging why, for a reply without text, with broken JSON or with a form
// parse_reply_list rejects. It does not throw for these, so _read_reply can go on to its second
// reading.
std::optional<json> AIProcessor::_parse_ai_response_group(const std::optional<std::string>& response_text) {
    try {
        if (!response_text)
            throw std::invalid_argument("the reply holds no text content");
        return parse_reply_list(clean_reply(*response_text));
    } catch (const json::parse_error& error) {
        _log(std::string("Error parsing AI response group: ") + error.what());
        // The text is present here: a missing one throws invalid_argument, which goes to the other
        // handler.
        _log("Response text: " + first_characters(*response_text, 500) + "...");
    } catch (const std::exception& error) {
        _log(std::string("Unexpected error parsing AI response group: ") + error.what());
    }
    return std::nullopt;
}

std::optional<json> AIProcessor::_parse_ai_response(const std::optional<std::string>& response_text) {
    try {
        if (!response_text)
            throw std::invalid_argument("the reply holds no text content");
        return parse_reply_value(clean_reply(*response_text));
    } catch (const json::parse_error& error) {
        _log(std::string("Error parsing AI response: ") + error.what());
        _log("Response text: " + first_characters(*response_text, 200) + "...");
    } catch (const std::exception& error) {
        _log(std::string("Unexpected error parsing AI response: ") + error.what());
    }
    return std::nullopt;
}

// Gives just the yes or no of the outcome. Refusals are not counted on this path; that is done by
// process_logs_for_scheduled_time.
bool AIProcessor::process_log_group(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                                    const LocalDateTime& interval_end) {
    return _process_group(logs, interval_start, interval_end).processed;
}

AIProcessor::GroupOutcome AIProcessor::_process_group(const std::vector<SpeechRecord>& logs,
                                                      const LocalDateTime& interval_start,
                                                      const LocalDateTime& interval_end) {
    if (!is_available() || logs.empty())
        return {};
    // Blank utterances are not sent, and as the marks are set from this filtered list, they stay
    // unmarked.
    std::vector<SpeechRecord> valid_logs;
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(valid_logs),
                 [](const SpeechRecord& log) { return !trim_ascii(log.speech_text).empty(); });
    if (valid_logs.empty()) {
        _log("No valid logs to process in this interval");
        return {false, "no utterance of the interval has text", false, {}, 1};
    }
    return _digest(valid_logs, interval_start, interval_end);
}

AIProcessor::GroupOutcome AIProcessor::_digest(const std::vector<SpeechRecord>& logs,
                                               const LocalDateTime& interval_start,
                                               const LocalDateTime& interval_end) {
    // A refusal leaves other_failures at 0, so the run can tell a group that is wholly set aside
    // from one that still waits. The ids name exactly the utterances of this request, which may be
    // half of the original group.
    const auto refused = [&](std::string error) {
        std::vector<std::int64_t> ids;
        for (const SpeechRecord& log : logs)
            ids.push_back(log.id);
        GroupOutcome outcome{false, error, false, {}, 0};
        outcome.refused.push_back({interval_start, interval_end, std::move(ids), std::move(error)});
        return outcome;
    };
    // Set once the reply is in: a failure from then until the storing is the reply's own.
    bool reading = false;
    try {
        const ChatReply reply = _ask_for_notes(logs, interval_start, interval_end);
        reading = true;
        if (reply.finish_reason == "length") {
            // A shorter group needs a shorter answer; one utterance cannot be shortened.
            if (logs.size() > 1)
                return _digest_in_halves(logs, interval_start, interval_end);
            throw UnfinishedReply("the reply was cut off at the token limit, even for a single utterance");
        }
        // Unlike a cut-off reply, a withheld one is not retried in halves; it is refused whole,
        // whatever the number of utterances.
        if (reply.finish_reason == "content_filter")
            throw UnfinishedReply("the service withheld the reply for its content");
        const std::optional<json> replies = _read_reply(reply.text);
        if (!replies)
            return refused("the reply could not be parsed");
        // The whole reply is read before anything is stored, and then stored with the marks in one transaction:
        // a group is either kept whole or left waiting whole, never half stored to be stored again at its retry.
        const ReplyTopics topics = read_topics(*replies);
        // The reply is understood from here on, so a failure to store counts as another failure
        // and does not bring the group nearer to being set aside.
        reading = false;
        if (topics.cut)
            _log("The reply gave more than " + std::to_string(MAX_NOTES_PER_REPLY) +
                 " tasks and actions; only the first " + std::to_string(MAX_NOTES_PER_REPLY) + " are kept");
        // Runs for an empty task list too: the utterances still have to be marked, or the same
        // group would be sent again at the next run.
        const std::vector<SavedTask> saved = _save_and_mark(logs, topics.tasks);
        if (topics.tasks.empty())
            _log("No notes in " + interval_text(interval_start, interval_end));
        else
            _report_notes(topics, saved, logs.size());
        return {true, {}, false, {}, 0};
    } catch (...) {
        const std::string error = exception_message(std::current_exception());
        _report_failure("Error processing log group: " + error);
        bool unavailable = false;
        bool content = reading;
        try {
            // Thrown again just to sort it by type. For a ChatError the status decides and
            // replaces the value taken from reading: 400 gives a refusal, 429 an unavailable
            // service. Other exceptions keep content as it was, so an UnfinishedReply, thrown
            // while reading is true, is a refusal.
            throw;
        } catch (const ChatError& chat_error) {
            unavailable = service_unavailable(chat_error);
            content = refused_for_content(chat_error);
        } catch (...) {
        }
        // A request ended by stopping says nothing about the group.
        if (content && !_stopping())
            return refused(error);
        return {false, error, unavailable, {}, 1};
    }
}

// Needs at least two utterances, so that neither half is empty. Each half is stored on its own:
// when one fails, the notes and marks of the other stay, and processed is false for the whole.
AIProcessor::GroupOutcome AIProcessor::_digest_in_halves(const std::vector<SpeechRecord>& logs,
                                                         const LocalDateTime& interval_start,
                                                         const LocalDateTime& interval_end) {
    // Five utterances give 5 / 2 = 2 for the earlier half and three for the later. Each level is
    // smaller, so the splitting ends at single utterances at the latest.
    const auto middle = logs.begin() + static_cast<std::ptrdiff_t>(logs.size() / 2);
    const std::vector<SpeechRecord> earlier(logs.begin(), middle);
    const std::vector<SpeechRecord> later(middle, logs.end());
    // The halves meet at the later half's first utterance, so the model is told the span each half covers.
    LocalDateTime split = interval_start;
    try {
        // The first 19 characters are "YYYY-MM-DD HH:MM:SS", without a fraction of a second. If
        // they cannot be read, split stays at interval_start and the later half is given the whole
        // span.
        split = std::max(interval_start, parse_time_text(std::string_view(later.front().timestamp).substr(0, 19)));
    } catch (const std::invalid_argument&) {
    }
    _log("The reply for " + interval_text(interval_start, interval_end) +
         " was cut off at the token limit; its " + std::to_string(logs.size()) + " utterances are sent in two halves");

    GroupOutcome outcome = _digest(earlier, interval_start, split);
    // With the service out of reach the later half would fail as well, so it is not sent and its
    // utterances stay unmarked.
    if (outcome.service_unavailable || _stopping())
        return outcome;
    GroupOutcome second = _digest(later, split, interval_end);
    // The parts stay separate instead of being merged, so refusals are counted for the half that
    // caused them.
    outcome.refused.insert(outcome.refused.end(), std::make_move_iterator(second.refused.begin()),
                           std::make_move_iterator(second.refused.end()));
    // Overwriting loses nothing: the first half's flag was false, or the function would have
    // returned above.
    outcome.service_unavailable = second.service_unavailable;
    outcome.other_failures += second.other_failures;
    if (!second.processed)
        outcome.error = outcome.processed ? second.error : outcome.error + "; " + second.error;
    outcome.processed = outcome.processed && second.processed;
    return outcome;
}

std::size_t AIProcessor::_count_refusals(const std::vector<RefusedPart>& refused) {
    std::size_t set_aside = 0;
    for (const RefusedPart& part : refused) {
        const std::string error = first_characters(part.error, KEPT_ERROR_CHARACTERS);
        // Without a count nothing is logged and the part is not taken as set aside, so the caller
        // reports its interval as still waiting. With a limit of 3, counts of 1 and 2 are logged
        // as attempts and a count of 3 sets the part aside.
        const std::optional<int> count = database.count_digest_refusal(part.log_ids, error, MAX_CONTENT_REFUSALS);
        if (count && *count >= MAX_CONTENT_REFUSALS) {
            ++set_aside;
            _log("Interval " + interval_text(part.start, part.end) + " is set aside after " + std::to_string(*count) +
                 " refused attempts (" + error + "); it is sent again only after \"Try again\" in the DICTATION tab");
        } else if (count) {
            _log("Interval " + interval_text(part.start, part.end) + " was refused for its content (attempt " +
                 std::to_string(*count) + " of " + std::to_string(MAX_CONTENT_REFUSALS) + ")");
        }
    }
    return set_aside;
}

// Needs a client, which _process_group has checked. Exceptions from the request pass through to
// _digest, which sorts them.
ChatReply AIProcessor::_ask_for_notes(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                                      const LocalDateTime& interval_end) {
    const std::string system_prompt = _generate_prompt_for_group();
    const std::string logs_json_string = build_utterance_list(logs);
    const std::string interval_duration = build_interval_text(interval_start, interval_end);
    const std::string user_prompt = build_user_message(logs_json_string, interval_duration);
    // The utterances and both prompts go to the log function in full, so whatever receives the
    // messages also receives the dictated text.
    _log("Combined text: " + logs_json_string);
    _log("Interval duration: " + interval_duration);
    _log("System prompt: " + system_prompt);
    _log("User prompt: " + user_prompt);

    ChatReply reply =
        client->complete_reply(model, {{"system", system_prompt}, {"user", user_prompt}}, TEMPERATURE, MAX_TOKENS);
    _log("Response text: " + reply.text.value_or("(no text content)"));
    return reply;
}

// The list reading logs its own failure, so a reply that is then accepted as a single object still
// leaves an error message in the log.
std::optional<json> AIProcessor::_read_reply(const std::optional<std::string>& response_text) {
    if (std::optional<json> replies = _parse_ai_response_group(response_text))
        return replies;
    // Only a reply the list reading cannot make sense of gets the single-object reading; an empty list is the
    // model saying there is nothing to note.
    const std::optional<json> single = _parse_ai_response(response_text);
    if (!single || !gives_value(*single)) {
        _log("Failed to parse AI response for log group");
        return std::nullopt;
    }
    // Wrapped in a list of one, so that read_topics gets the same form from either reading.
    json replies = json::array();
    replies.push_back(*single);
    return replies;
}

std::vector<SavedTask> AIProcessor::_save_and_mark(const std::vector<SpeechRecord>& logs,
                                                   const std::vector<TaskDraft>& tasks) {
    std::vector<std::int64_t> log_ids;
    log_ids.reserve(logs.size());
    for (const SpeechRecord& log : logs)
        log_ids.push_back(log.id);
    // The front element exists because blank groups are turned away earlier and both halves of a
    // split hold something. An empty result becomes an exception, which _digest reports as a
    // failure that is not the content's.
    std::optional<std::vector<SavedTask>> saved = database.save_processed_group(logs.front().id, tasks, log_ids);
    if (!saved)
        throw std::runtime_error("the notes could not be stored, so none were kept");
    return std::move(*saved);
}

// Relies on matching order: saved[i] and activity_types[i] belong to tasks[i], and action_ids[j]
// to the j-th action of that task. Runs after the storing, since the messages name the ids given
// there.
void AIProcessor::_report_notes(const ReplyTopics& topics, const std::vector<SavedTask>& saved,
                                std::size_t log_count) {
    std::size_t actions_created = 0;
    for (std::size_t index = 0; index < topics.tasks.size(); ++index) {
        const TaskDraft& task = topics.tasks[index];
        const SavedTask& ids = saved[index];
        _log("Created task " + std::to_string(ids.id) + " for topic '" + task.category +
             "' (type: " + topics.activity_types[index] + "): " + task.title);
        for (std::size_t action = 0; action < ids.action_ids.size(); ++action)
            _log("Created action " + std::to_string(ids.action_ids[action]) + ": " + task.actions[action].title);
        actions_created += ids.action_ids.size();
    }
    _log("Successfully processed group: " + std::to_string(topics.tasks.size()) + " task(s) and " +
         std::to_string(actions_created) + " action(s) created from " + std::to_string(log_count) + " log(s)");
}

} // namespace ozmi
