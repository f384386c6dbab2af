/*
 * Builds URL text: one function escapes a value byte by byte, the other joins two parts.
 */
#include "analytics/url_text.h"

namespace ozmi {

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Unsigned, since a negative char would make the shift below index outside HEX: byte 0xC3
        // splits into 12 and 3 and becomes %C3.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.' ||
                                byte == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0x0F];
        }
    }
    return out;
}

std::string join_url(std::string_view base, std::string_view path) {
    // Slashes on both sides of the seam go first: "a//" and "/b" give "a/b", and an empty path
    // gives "a/".
    while (!base.empty() && base.back() == '/')
        base.remove_suffix(1);
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

} // namespace ozmi
