// The language model's reply text through the cleaning and both parsers, as group processing reads it.

#include "ai/reply_parser.h"
#include "fuzz_support.h"

#include <cstdlib>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view reply = ozmi::fuzz::as_text(data, size);
    const std::string cleaned = ozmi::clean_reply(reply);
    if (cleaned.size() > reply.size())
        std::abort();
    // The error messages quote the start of the raw reply; the cut must fall between characters.
    const std::string quoted = ozmi::first_characters(reply, 500);
    if (quoted.size() > reply.size() || reply.substr(0, quoted.size()) != quoted)
        std::abort();
    try {
        const nlohmann::json list = ozmi::parse_reply_list(cleaned);
        if (!list.is_array())
            std::abort();
        for (const auto& element : list)
            (void)ozmi::gives_value(element);
    } catch (const nlohmann::json::parse_error&) {
        // A reply that is not JSON: the caller reports it with the start of the reply.
    } catch (const nlohmann::json::out_of_range&) {
        // A number too large for a double (1e400): valid JSON that cannot be read, reported by the caller as an
        // unexpected error. Anything else thrown here would be a fault.
    } catch (const std::invalid_argument&) {
        // Nesting deeper than any answer to the prompt, refused before it is parsed.
    }
    try {
        (void)ozmi::gives_value(ozmi::parse_reply_value(cleaned));
    } catch (const nlohmann::json::parse_error&) {
    } catch (const nlohmann::json::out_of_range&) {
    } catch (const std::invalid_argument&) {
    }
    return 0;
}
