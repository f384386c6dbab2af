#include "base/text.h"

#include <algorithm>

namespace ozmi {

// {at} must be below text.size(), since the lead byte is read unchecked. {code_point} may hold a
// partial value after a 0, so callers look at the length first.
std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; testing that here keeps the loop below
    // from reading past the end.
    if (at + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        code_point = (code_point << 6) | (next & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // which is below 0x80, so it is refused as overlong.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < smallest[length] || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF))
        return 0;
    return length;
}

bool is_valid_utf8(std::string_view text) {
    char32_t ignored = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = decode_utf8_at(text, i, ignored);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::u32string decode_utf8(std::string_view text) {
    constexpr char32_t REPLACEMENT = 0xFFFD;
    std::u32string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8_at(text, i, code_point);
        result.push_back(length > 0 ? code_point : REPLACEMENT);
        // After a bad byte, decoding resumes at the very next one: E2 82 followed by 'A' gives two
        // U+FFFD and then 'A'.
        i += length > 0 ? length : 1;
    }
    return result;
}

// The range of {c} is not checked, so the caller must pass a valid code point. U+20AC takes the
// third branch and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string encode_utf8(char32_t code_point) {
    std::string out;
    append_utf8(out, code_point);
    return out;
}

std::string encode_utf8(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t c : code_points)
        append_utf8(out, c);
    return out;
}

std::filesystem::path path_from_utf8(std::string_view text) {
    // The char8_t string is what tells std::filesystem that these bytes are UTF-8.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string utf8_of(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The result is a view into {text} and lives only as long as its storage. An invalid byte counts
// as not blank, so trimming stops there at either end.
std::string_view trim_unicode(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c = 0;
        const std::size_t length = decode_utf8_at(text, begin, c);
        if (length == 0 || !is_unicode_white_space(c))
            break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last sequence starts at the last byte that is not a continuation byte.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        char32_t c = 0;
        // The sequence must fill the whole stretch up to {end}. For 'a' E3 80 80, {start} steps
        // back to E3, the length 3 matches, U+3000 is blank and {end} drops by three.
        if (decode_utf8_at(text, start, c) != end - start || !is_unicode_white_space(c))
            break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::u32string_view trim_unicode(std::u32string_view code_points) {
    std::size_t begin = 0, end = code_points.size();
    while (begin < end && is_unicode_white_space(code_points[begin]))
        ++begin;
    while (end > begin && is_unicode_white_space(code_points[end - 1]))
        --end;
    return code_points.substr(begin, end - begin);
}

std::vector<std::u32string_view> word_views(std::u32string_view code_points) {
    std::vector<std::u32string_view> words;
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= code_points.size(); ++i) {
        if (i < code_points.size() && !is_unicode_white_space(code_points[i]))
            continue;
        if (i > begin)
            words.push_back(code_points.substr(begin, i - begin));
        begin = i + 1;
    }
    return words;
}

std::vector<std::string> split_words(std::u32string_view code_points) {
    std::vector<std::string> words;
    for (const std::u32string_view word : word_views(code_points))
        words.push_back(encode_utf8(word));
    return words;
}

std::vector<std::string> split_words(std::string_view text) {
    return split_words(decode_utf8(text));
}

std::size_t count_characters(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) {
        char32_t code_point = 0;
        const std::size_t length = decode_utf8_at(text, i, code_point);
        i += length > 0 ? length : 1;
    }
    return count;
}

std::string lower_ascii(std::string_view text) {
    std::string result(text);
    // The lambda picks the char overload; the overloaded name alone could not be passed to
    // std::transform.
    std::transform(result.begin(), result.end(), result.begin(), [](char c) { return lower_ascii(c); });
    return result;
}

std::string upper_ascii(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), [](char c) { return upper_ascii(c); });
    return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    // Comparing the sizes first keeps std::equal from reading past the end of {b}.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower_ascii(x) == lower_ascii(y); });
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    // The size test must come first, because the unsigned subtraction would wrap around for a
    // suffix longer than the text.
    return text.size() >= suffix.size() && equals_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

} // namespace ozmi
