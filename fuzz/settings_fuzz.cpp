// The settings file, which the user edits by hand: "key = value" lines, comments and section headers.

#include "fuzz_support.h"
#include "base/settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = ozmi::fuzz::as_text(data, size);
    std::vector<int> malformed;
    const auto values = ozmi::parse_settings_text(text, &malformed);
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    // Line numbers name lines that exist, in order, each once.
    if (!std::is_sorted(malformed.begin(), malformed.end()) ||
        std::adjacent_find(malformed.begin(), malformed.end()) != malformed.end())
        std::abort();
    if (!malformed.empty() && (malformed.front() < 1 || malformed.back() > lines))
        std::abort();
    for (const auto& [key, value] : values) {
        // Keys are looked up in lower case; one that is not would be silently ignored.
        if (key.empty() || std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isupper(c); }))
            std::abort();
        if (value.size() > text.size())
            std::abort();
    }
    return 0;
}
