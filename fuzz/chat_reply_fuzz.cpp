// The chat service's whole HTTP answer as the client reads it: the status, the retry hints in the headers and the
// JSON body, either a reply or an error.
//
// Input: the status line ("200"), a NUL, header lines ("name: value"), a NUL, the body.

#include "ai/chat_client.h"
#include "chat_service.h"
#include "fuzz_support.h"

#include <charconv>
#include <sstream>

using namespace ozmi;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz::ChatService service;
    static ChatClient client = [] {
        ChatTuning tuning;
        tuning.connect_timeout = std::chrono::milliseconds(2000);
        tuning.total_timeout = std::chrono::milliseconds(5000);
        // One retry reads the hints; waits beyond a millisecond are refused, so no input can stall the run.
        tuning.max_retries = 1;
        tuning.initial_backoff = std::chrono::milliseconds(0);
        tuning.max_retry_after = std::chrono::milliseconds(1);
        return ChatClient("sk-fuzz", service.base_url(), tuning);
    }();

    const auto parts = fuzz::split_parts(fuzz::as_text(data, size), 3);
    fuzz::ChatService::Answer answer;
    int status = 200;
    std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), status);
    // HTTP has three-digit codes only; the server library would not send anything else.
    answer.status = status >= 200 && status <= 599 ? status : 200;
    std::istringstream lines(parts[1]);
    for (std::string line; std::getline(lines, line);) {
        const auto colon = line.find(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        const std::string name = line.substr(0, colon);
        std::string value = line.substr(colon + 1);
        // Header bytes the server library would refuse to send.
        if (name.find_first_of(" \t\r\n\0", 0, 5) != std::string::npos ||
            value.find_first_of("\r\n\0", 0, 3) != std::string::npos)
            continue;
        answer.headers.emplace(name, value);
    }
    answer.body = parts[2];
    service.answer_with(answer);
    try {
        (void)client.complete("gpt-4o", {{"system", "s"}, {"user", "u"}}, 0.5, 6000);
    } catch (const ChatError&) {
        // The one failure the client promises; anything else thrown would end the scheduler's thread.
    }
    return 0;
}
