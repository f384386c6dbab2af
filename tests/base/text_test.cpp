/*
 * Runs the text helpers over literal tables and compares the results exactly. UTF-8 is taken
 * through decoding and encoding both ways, and the tests for trimming, splitting and counting use
 * texts whose characters take from one to four bytes. Broken bytes recur in several tables:
 * decoding replaces them, while trimming a byte string leaves them as they are.
 */
#include "base/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ozmi {
namespace {

TEST(Utf8, DecodesAndEncodesEveryLengthAndReplacesBrokenBytes) {
    const std::u32string text = U"aé—Ω日😀";
    std::string encoded;
    for (const char32_t c : text)
        encoded += encode_utf8(c);
    EXPECT_EQ(encoded, "aé—Ω日😀");
    EXPECT_EQ(decode_utf8(encoded), text);

    // One U+FFFD stands for each undecodable byte here, not for a whole bad sequence: the two
    // bytes C0 AF give two, the three of the encoded surrogate give three.
    const struct {
        std::string bytes;
        std::u32string code_points;
    } broken[] = {
        {"\xC3", U"\uFFFD"},                        // cut short
        {"\xC0\xAF", U"\uFFFD\uFFFD"},              // overlong
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},    // a surrogate
        {"a\x80z", U"a\uFFFDz"},                    // a stray continuation byte
    };
    for (const auto& [bytes, code_points] : broken)
        EXPECT_EQ(decode_utf8(bytes), code_points);
}

TEST(Trim, AsciiForProtocolTextsAndUnicodeForWhatPeopleSaid) {
    const struct {
        std::string text, ascii, unicode;
    } cases[] = {
        {"  plain \t\r\n", "plain", "plain"},
        {"\v\fboth\f\v", "both", "both"},
        {"", "", ""},
        {" \t ", "", ""},
        // No-break, ideographic and typographic spaces are blank to a reader, not to a protocol.
        {"\u00a0word\u3000", "\u00a0word\u3000", "word"},
        {"\u2003 \u2028x y\u202f\u205f", "\u2003 \u2028x y\u202f\u205f", "x y"},
        {"\u00a0\u3000", "\u00a0\u3000", ""},
        // Blanks inside stay, and so does a broken byte at either end.
        {" a \u00a0 b ", "a \u00a0 b", "a \u00a0 b"},
        {"\x80 x \xC3", "\x80 x \xC3", "\x80 x \xC3"},
        {"Grüße 日本 😀", "Grüße 日本 😀", "Grüße 日本 😀"},
    };
    for (const auto& [text, ascii, unicode] : cases) {
        EXPECT_EQ(trim_ascii(text), ascii) << ::testing::PrintToString(text);
        EXPECT_EQ(trim_unicode(text), unicode) << ::testing::PrintToString(text);
        // Decoding turns the broken bytes of the "\x80 x \xC3" row into U+FFFD, so the expected
        // side takes the same round trip; compared with the raw bytes, that row would fail.
        EXPECT_EQ(encode_utf8(trim_unicode(decode_utf8(text))), encode_utf8(decode_utf8(unicode)));
    }
}

TEST(Words, SplitAtRunsOfUnicodeWhiteSpaceAndCountCharacters) {
    EXPECT_THAT(split_words("  Hello\u00a0wide\u3000world \n again "),
                ::testing::ElementsAre("Hello", "wide", "world", "again"));
    EXPECT_THAT(split_words(" \u2028\t"), ::testing::IsEmpty());
    EXPECT_EQ(count_characters("aé日😀"), 4u);
    // Each broken byte counts as one character, so this is 1 + 1 + 1.
    EXPECT_EQ(count_characters("a\x80\xC3"), 3u);
}

TEST(Words, AreViewsIntoTheTextItself) {
    const struct {
        std::u32string text;
        std::vector<std::u32string> words;
    } cases[] = {
        {U"", {}},
        {U" \u2028\t", {}},
        {U"one", {U"one"}},
        {U"\u3000lead and trail\u00a0", {U"lead", U"and", U"trail"}},
        {U"a  b\n\nc😀", {U"a", U"b", U"c😀"}},
    };
    for (const auto& [text, words] : cases) {
        const std::vector<std::u32string_view> views = word_views(text);
        EXPECT_EQ(std::vector<std::u32string>(views.begin(), views.end()), words) << encode_utf8(text);
        // Equal contents would also pass for copies, so the pointers must lie within the text's
        // own buffer. Rows without words skip this loop.
        for (const std::u32string_view view : views)
            EXPECT_TRUE(view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size())
                << "a copy, not a view: " << encode_utf8(view);
    }
}

TEST(LetterCase, OnlyAsciiLettersChangeAndCompareAlike) {
    EXPECT_EQ(lower_ascii("MiXeD Ünï 123"), "mixed Ünï 123");
    EXPECT_EQ(upper_ascii("x-requestid é"), "X-REQUESTID é");
    EXPECT_TRUE(equals_ignoring_case("Content-Type", "content-TYPE"));
    EXPECT_FALSE(equals_ignoring_case("Ü", "ü"));
    EXPECT_FALSE(equals_ignoring_case("abc", "abcd"));
    EXPECT_TRUE(starts_with_ignoring_case("HTTPS://host", "https://"));
    EXPECT_FALSE(starts_with_ignoring_case("http", "https://"));
    EXPECT_TRUE(ends_with_ignoring_case("NOTEPAD.EXE", ".exe"));
    // A text shorter than the ending must give false, without looking before its first character.
    EXPECT_FALSE(ends_with_ignoring_case("exe", ".exe"));
}

} // namespace
} // namespace ozmi
