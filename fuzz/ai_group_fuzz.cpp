// The language model's reply to one group of utterances, from its text to the tasks and actions it leaves in the
// store: the cleaning, both parsers and the mapping of reply objects to rows, all inside process_log_group.

#include "ai/ai_processor.h"
#include "chat_service.h"
#include "fuzz_support.h"
#include "base/config.h"
#include "store/database.h"

#include <memory>
#include <nlohmann/json.hpp>

namespace {

using namespace ozmi;

// Rows pile up with every input; a fresh store now and then keeps each input's work the same size.
constexpr int INPUTS_PER_STORE = 200;

struct Harness {
    Harness() {
        fuzz::quiet_logging();
        Settings settings;
        settings.api_key = "sk-fuzz";
        settings.openai_base_url = service.base_url();
        config().set_settings(settings);
        write_prompt();
        AIProcessorParts options;
        options.prompt_file = fuzz::scratch_folder() / "prompt.txt";
        options.chat.connect_timeout = std::chrono::milliseconds(2000);
        options.chat.total_timeout = std::chrono::milliseconds(5000);
        options.chat.max_retries = 0;
        fresh_store();
        processor = std::make_unique<AIProcessor>(*database, [](const std::string&) {}, Clock::system(), options);
        if (!processor->is_available())
            std::abort();
    }

    static void write_prompt() {
        std::FILE* file = std::fopen((fuzz::scratch_folder() / "prompt.txt").c_str(), "wb");
        std::fputs("Return a JSON array of topics.\n", file);
        std::fclose(file);
    }

    // The processor holds a reference to the store, so the store object stays and only its file is replaced.
    void fresh_store() {
        const auto path = fuzz::scratch_folder() / "group.db";
        std::filesystem::remove(path);
        if (!database)
            database = std::make_unique<Database>(path.string());
        else
            *database = Database(path.string());
        database->save_speech("Call Sarah about the budget tomorrow", "Slack, Firefox");
        database->save_speech("Write the release notes", "");
        logs = database->get_unprocessed_logs();
        if (logs.size() != 2)
            std::abort();
    }

    fuzz::ChatService service;
    std::unique_ptr<Database> database;
    std::unique_ptr<AIProcessor> processor;
    std::vector<SpeechRecord> logs;
    int inputs = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    if (++harness.inputs % INPUTS_PER_STORE == 0)
        harness.fresh_store();
    // The service's reply is JSON, so its content is always UTF-8; the rest of the input's bytes matter as they are.
    const nlohmann::json content = std::string(fuzz::as_text(data, size));
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"object", "chat.completion"},
                           {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
    harness.service.answer_with({200, {}, body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    const LocalDateTime start = to_local(std::chrono::system_clock::now());
    (void)harness.processor->process_log_group(harness.logs, start, start);
    return 0;
}
