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

} // namespace

AIProcessor::AIProcessor(Database& database_, LogFunction callback_, const Clock& clock_, AIProcessorParts parts_)
    : database(database_), callback(std::move(callback_)), clock(clock_), parts(std::move(parts_)) {
    const Settings settings = config().settings();
    if (settings.api_key.empty()) {
        _log("Warning: the OpenAI API key (setting api_key) is missing; AI processing is not available");
        return;
    }
    try {
        client = std::make_unique<ChatClient>(settings.api_key, settings.openai_base_url, parts.chat);
    } catch (const std::exception& error) {
        _log(std::string("Error initializing OpenAI client: ") + error.what());
    }
}

AIProcessor::~AIProcessor() {
    shutting_down = true;
    requests_cancelled = true;
    scheduler_running_flag = false;
    { std::lock_guard lock(wake_mutex); }
    wake.notify_all();
    // A request can take two minutes; the owner is going away now.
    if (client)
        client->cancel();
    std::lock_guard lock(thread_mutex);
    if (scheduler_thread.joinable())
        scheduler_thread.join();
    if (missed_run_thread.joinable())
        missed_run_thread.join();
}

void AIProcessor::_log(const std::string& message) const {
    if (callback)
        callback(message);
}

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
    std::error_code ignored;
    if (std::filesystem::exists(beside, ignored))
        return beside;
    const std::filesystem::path installed = folder.parent_path() / "share" / "ozmi" / PROMPT_FILE_NAME;
    return std::filesystem::exists(installed, ignored) ? installed : beside;
}

std::string AIProcessor::_generate_prompt_for_group() {
    // Read for every group, so that an edited prompt takes effect without a restart.
    try {
        const std::filesystem::path path = _prompt_file_path();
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
        _log(std::string("Error reading prompt file: ") + error.what());
        return std::string(FALLBACK_SYSTEM_PROMPT);
    }
}

std::optional<json> AIProcessor::_parse_ai_response_group(const std::optional<std::string>& response_text) {
    try {
        if (!response_text)
            throw std::invalid_argument("the reply holds no text content");
        return parse_reply_list(clean_reply(*response_text));
    } catch (const json::parse_error& error) {
        _log(std::string("Error parsing AI response group: ") + error.what());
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

bool AIProcessor::process_log_group(const std::vector<SpeechRecord>& logs, const LocalDateTime& interval_start,
                                    const LocalDateTime& interval_end) {
    return _process_group(logs, interval_start, interval_end).processed;
}

AIProcessor::GroupOutcome AIProcessor::_process_group(const std::vector<SpeechRecord>& logs,
                                                      const LocalDateTime& interval_start,
                                                      const LocalDateTime& interval_end) {
    if (!is_available() || logs.empty())
        return {};
    std::vector<SpeechRecord> valid_logs;
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(valid_logs),
                 [](const SpeechRecord& log) { return !trim_ascii(log.speech_text).empty(); });
    if (valid_logs.empty()) {
        _log("No valid logs to process in this interval");
        return {false, "no utterance of the interval has text"};
    }

    try {
        const std::optional<json> replies = _read_reply(_ask_for_notes(valid_logs, interval_start, interval_end));
        if (!replies)
            return {false, "the reply could not be parsed"};
        // The whole reply is read before anything is stored, and then stored with the marks in one transaction:
        // a group is either kept whole or left waiting whole, never half stored to be stored again at its retry.
        const ReplyTopics topics = read_topics(*replies);
        if (topics.cut)
            _log("The reply gave more than " + std::to_string(MAX_NOTES_PER_REPLY) +
                 " tasks and actions; only the first " + std::to_string(MAX_NOTES_PER_REPLY) + " are kept");
        const std::vector<SavedTask> saved = _save_and_mark(valid_logs, topics.tasks);
        if (topics.tasks.empty())
            _log("No notes in " + time_text(interval_start) + " to " + time_text(interval_end));
        else
            _report_notes(topics, saved, valid_logs.size());
        return {true, {}};
    } catch (...) {
        const std::string error = exception_message(std::current_exception());
        _report_failure("Error processing log group: " + error);
        bool unavailable = false;
        try {
            throw;
        } catch (const ChatError& chat_error) {
            unavailable = service_unavailable(chat_error);
        } catch (...) {
        }
        return {false, error, unavailable};
    }
}

std::optional<std::string> AIProcessor::_ask_for_notes(const std::vector<SpeechRecord>& logs,
                                                       const LocalDateTime& interval_start,
                                                       const LocalDateTime& interval_end) {
    const std::string system_prompt = _generate_prompt_for_group();
    const std::string logs_json_string = build_utterance_list(logs);
    const std::string interval_duration = build_interval_text(interval_start, interval_end);
    const std::string user_prompt = build_user_message(logs_json_string, interval_duration);
    _log("Combined text: " + logs_json_string);
    _log("Interval duration: " + interval_duration);
    _log("System prompt: " + system_prompt);
    _log("User prompt: " + user_prompt);

    std::optional<std::string> response_text =
        client->complete(model, {{"system", system_prompt}, {"user", user_prompt}}, TEMPERATURE, MAX_TOKENS);
    _log("Response text: " + response_text.value_or("(no text content)"));
    return response_text;
}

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
    std::optional<std::vector<SavedTask>> saved = database.save_processed_group(logs.front().id, tasks, log_ids);
    if (!saved)
        throw std::runtime_error("the notes could not be stored, so none were kept");
    return std::move(*saved);
}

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
