#include "ai/prompt_builder.h"

#include "base/text.h"

namespace ozmi {

namespace {

constexpr std::string_view MESSAGE_INDENT = "            ";
constexpr char32_t REPLACEMENT = 0xFFFD;

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

void append_code_point(std::string& out, char32_t code_point) {
    if (code_point > 0xFFFF) {
        const char32_t offset = code_point - 0x10000;
        append_u_escape(out, 0xD800 + static_cast<unsigned>(offset >> 10));
        append_u_escape(out, 0xDC00 + static_cast<unsigned>(offset & 0x3FF));
    } else {
        append_u_escape(out, static_cast<unsigned>(code_point));
    }
}

// Whether a multi-byte sequence starts at {at} and the text ends before it is complete.
bool cut_off_at_end(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 0;
    if (length == 0 || at + length <= text.size())
        return false;
    for (std::size_t k = at + 1; k < text.size(); ++k)
        if ((static_cast<unsigned char>(text[k]) & 0xC0) != 0x80)
            return false;
    return true;
}

// A JSON string with every character outside printable ASCII as a \u escape, as the JSON library writes it with
// ASCII output; written here because building a JSON tree for a large group costs several times more.
void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte < 0x7F) {
            if (byte == '"' || byte == '\\')
                out += '\\';
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        if (byte < 0x80) {
            switch (byte) {
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                append_u_escape(out, byte);
            }
            ++i;
            continue;
        }
        char32_t code_point = 0;
        const std::size_t length = decode_utf8_at(text, i, code_point);
        if (length > 0) {
            append_code_point(out, code_point);
            i += length;
        } else if (cut_off_at_end(text, i)) {
            // A sequence the text ends inside of is one broken character, as the JSON library counts it.
            append_code_point(out, REPLACEMENT);
            break;
        } else {
            // Any other broken byte costs one replacement character, and reading goes on at the next byte.
            append_code_point(out, REPLACEMENT);
            ++i;
        }
    }
    out += '"';
}

} // namespace

std::string build_utterance_list(const std::vector<SpeechRecord>& logs) {
    if (logs.empty())
        return "[]";
    std::string list;
    std::size_t estimate = 4;
    for (const SpeechRecord& log : logs)
        estimate += log.speech_text.size() + log.application_name.size() + log.timestamp.size() + 96;
    list.reserve(estimate);
    list += "[\n";
    for (std::size_t i = 0; i < logs.size(); ++i) {
        list += "  {\n    \"speech_text\": ";
        append_json_string(list, logs[i].speech_text);
        list += ",\n    \"application_name\": ";
        append_json_string(list, logs[i].application_name);
        list += ",\n    \"timestamp\": ";
        append_json_string(list, logs[i].timestamp);
        list += i + 1 < logs.size() ? "\n  },\n" : "\n  }\n";
    }
    list += "]";
    return list;
}

std::string build_interval_text(const LocalDateTime& start, const LocalDateTime& end) {
    return clock_text_12h(start.hour, start.minute) + " to " + clock_text_12h(end.hour, end.minute);
}

std::string build_user_message(std::string_view utterance_list, std::string_view interval_text) {
    std::string message;
    message.reserve(utterance_list.size() + interval_text.size() + 96);
    message += "\n";
    message += MESSAGE_INDENT;
    message += "User dectations:\n";
    message += MESSAGE_INDENT;
    message += utterance_list;
    message += "\n\n";
    message += MESSAGE_INDENT;
    message += "time_interval:\n";
    message += MESSAGE_INDENT;
    message += interval_text;
    message += "\n";
    message += MESSAGE_INDENT;
    return message;
}

} // namespace ozmi
