#include "ai/ai_processor.h"

#include "ai/prompt_builder.h"
#include "ai/reply_parser.h"
#include "platform/utf8.h"
#include "shell/config.h"
#include "shell/logger.h"
#include "shell/text.h"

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

std::string lower_ascii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A field as the store gets it: texts as they are, any other JSON value in its JSON form.
std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

const json* field(const json& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool field_gives_value(const json& object, const char* key) {
    const json* value = field(object, key);
    return value && gives_value(*value);
}

// "{key}" when it gives a value, else the value of "{fallback_key}", else {absent} when that key is missing too. A
// fallback key holding null gives no text at all.
std::optional<std::string> text_with_fallback(const json& object, const char* key, const char* fallback_key,
                                              const std::string& absent) {
    if (field_gives_value(object, key))
        return text_of(*field(object, key));
    const json* fallback = field(object, fallback_key);
    if (!fallback)
        return absent;
    if (fallback->is_null())
        return std::nullopt;
    return text_of(*fallback);
}

std::string ordinal_name(const char* what, std::size_t index) {
    return std::string(what) + " " + std::to_string(index + 1);
}

bool means_no_date(const std::string& text) {
    const std::string lower = lower_ascii(text);
    return lower == "null" || lower == "none";
}

// A due date that gives a value has to be text; the texts "null" and "none" still mean none.
std::optional<std::string> given_due_date(const json& item, const std::string& where) {
    const json* value = field(item, "due_date");
    if (!value || !gives_value(*value))
        return std::nullopt;
    if (!value->is_string())
        throw std::invalid_argument("\"due_date\" of " + where + " is a " + value->type_name() + ", not text");
    return value->get<std::string>();
}

} // namespace

AIProcessor::AIProcessor(Database& database_, LogFunction callback_, const Clock& clock_, AIProcessorOptions options_)
    : database(database_), callback(std::move(callback_)), clock(clock_), options(std::move(options_)) {
    const Settings settings = config().settings();
    if (settings.api_key.empty()) {
        _log("Warning: the OpenAI API key (setting api_key) is missing; AI processing is not available");
        return;
    }
    try {
        client = std::make_unique<ChatClient>(settings.api_key, settings.openai_base_url, options.chat);
    } catch (const std::exception& error) {
        _log(std::string("Error initializing OpenAI client: ") + error.what());
    }
}

AIProcessor::~AIProcessor() {
    shutting_down = true;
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
    if (!options.prompt_file.empty())
        return options.prompt_file;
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
    if (!is_available() || logs.empty())
        return false;
    std::vector<SpeechRecord> valid_logs;
    std::copy_if(logs.begin(), logs.end(), std::back_inserter(valid_logs),
                 [](const SpeechRecord& log) { return !trimmed(log.speech_text).empty(); });
    if (valid_logs.empty()) {
        _log("No valid logs to process in this interval");
        return false;
    }

    try {
        const std::string system_prompt = _generate_prompt_for_group();
        const std::string logs_json_string = build_utterance_list(valid_logs);
        const std::string interval_duration = build_interval_text(interval_start, interval_end);
        const std::string user_prompt = build_user_message(logs_json_string, interval_duration);
        _log("Combined text: " + logs_json_string);
        _log("Interval duration: " + interval_duration);
        _log("System prompt: " + system_prompt);
        _log("User prompt: " + user_prompt);

        const std::optional<std::string> response_text =
            client->complete(model, {{"system", system_prompt}, {"user", user_prompt}}, TEMPERATURE, MAX_TOKENS);
        _log("Response text: " + response_text.value_or("(no text content)"));

        std::optional<json> replies = _parse_ai_response_group(response_text);
        if (!replies || replies->empty()) {
            const std::optional<json> single = _parse_ai_response(response_text);
            if (!single || !gives_value(*single)) {
                _log("Failed to parse AI response for log group");
                return false;
            }
            replies = json::array();
            replies->push_back(*single);
        }

        int tasks_created = 0;
        int actions_created = 0;
        const std::int64_t primary_log_id = valid_logs.front().id;
        for (std::size_t index = 0; index < replies->size(); ++index) {
            const json& reply = (*replies)[index];
            const std::string where = ordinal_name("reply element", index);
            if (!reply.is_object())
                throw std::invalid_argument(where + " is a " + reply.type_name() + ", not an object");

            const std::optional<std::string> title = text_with_fallback(reply, "topic_title", "title", "Untitled Task");
            const std::string description = text_with_fallback(reply, "summary", "description", "").value_or("");
            const std::string category =
                text_with_fallback(reply, "primary_app_context", "category", "General").value_or("");
            const json* activity = field(reply, "activity_type");
            const std::string activity_type = activity ? text_of(*activity) : "active_work";

            const json* items = field(reply, "action_items");
            // Items of another type are refused where they are first used: at the first item when they claim
            // content, after the task is saved when they do not.
            if (items && !items->is_array() && gives_value(*items))
                throw std::invalid_argument("\"action_items\" of " + where + " is a " + items->type_name() +
                                            ", not a list");
            const bool has_items = items && items->is_array() && !items->empty();

            std::string priority = "medium";
            std::optional<std::string> task_due_date;
            if (has_items) {
                const json& first = items->front();
                const std::string first_where = "the first action item of " + where;
                if (!first.is_object())
                    throw std::invalid_argument(first_where + " is a " + first.type_name() + ", not an object");
                if (const json* given = field(first, "priority")) {
                    if (!given->is_string())
                        throw std::invalid_argument("\"priority\" of " + first_where + " is a " + given->type_name() +
                                                    ", not text");
                    priority = lower_ascii(given->get<std::string>());
                }
                if (priority != "high" && priority != "medium" && priority != "low")
                    priority = "medium";
                task_due_date = given_due_date(first, first_where);
                if (task_due_date && means_no_date(*task_due_date))
                    task_due_date.reset();
            }

            if (const auto task_id = database.save_task(primary_log_id, title, description, priority, "pending",
                                                        category, task_due_date)) {
                ++tasks_created;
                _log("Created task " + std::to_string(*task_id) + " for topic '" + category +
                     "' (type: " + activity_type + "): " + title.value_or(""));
            }

            if (items && !items->is_array())
                throw std::invalid_argument("\"action_items\" of " + where + " is a " + items->type_name() +
                                            ", not a list");
            if (!items)
                continue;
            for (std::size_t item_index = 0; item_index < items->size(); ++item_index) {
                const json& item = (*items)[item_index];
                const std::string item_where = ordinal_name("action item", item_index) + " of " + where;
                if (!item.is_object())
                    throw std::invalid_argument(item_where + " is a " + item.type_name() + ", not an object");
                std::string action_title = text_with_fallback(item, "task", "title", "").value_or("");
                const json* assignee = field(item, "assignee_context");
                std::optional<std::string> due_date = given_due_date(item, item_where);
                if (due_date && means_no_date(*due_date))
                    due_date.reset();
                // An empty due date is kept as given: the user sees it read back as "".
                if (const json* raw = field(item, "due_date");
                    raw && raw->is_string() && raw->get<std::string>().empty())
                    due_date = std::string();
                if (assignee && gives_value(*assignee) && text_of(*assignee) != "Me")
                    action_title = "[" + text_of(*assignee) + "] " + action_title;
                if (action_title.empty())
                    continue;
                if (const auto action_id = database.save_action(primary_log_id, action_title, "todo", due_date)) {
                    ++actions_created;
                    _log("Created action " + std::to_string(*action_id) + ": " + action_title);
                }
            }
        }

        for (const SpeechRecord& log : valid_logs)
            database.mark_log_processed(log.id);
        _log("Successfully processed group: " + std::to_string(tasks_created) + " task(s) and " +
             std::to_string(actions_created) + " action(s) created from " + std::to_string(valid_logs.size()) +
             " log(s)");
        return true;
    } catch (...) {
        _report_failure("Error processing log group: " + exception_message(std::current_exception()));
        return false;
    }
}

} // namespace ozmi
