/*
 * Checks that ov::SystemCodePage follows the ORVANE_CODEPAGE variable, and that text converts
 * between that page, UTF-8 and UTF-16. Each check sets the page through a CodePageScope, which
 * lasts to the end of its block or loop pass. A later scope in the same block takes over from an
 * earlier one. Characters a page cannot hold become '?', and damaged UTF-8 or UTF-16 becomes
 * U+FFFD.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "ovplatform/platform.h"
#include "ovtest/scoped_env.h"

namespace {

// The code page for one scope.
class CodePageScope : public ovtest::ScopedEnv {
public:
    explicit CodePageScope(const char* value) : ScopedEnv("ORVANE_CODEPAGE", value) {}
};

TEST(CodePage, ChoiceFollowsTheEnvironment) {
    struct Case {
        const char* value;
        unsigned expected;
    } cases[] = {{nullptr, 1252}, {"1252", 1252}, {"28591", 28591}, {"65001", 65001},
                 {"1251", 1251},  {"932", 932},   {"874", 874},     {"1258", 1258}};
    // A null value stands for an unset variable, which must give 1252; the streamed text names the
    // case when a check fails.
    for (const auto& c : cases) {
        CodePageScope scope(c.value);
        EXPECT_EQ(ov::SystemCodePage(), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(CodePageDeathTest, AnUnknownCodePageIsRefusedClearly) {
    // A page outside the supported list, a number with trailing text and a signed number must each
    // end the process with exit code 2 and the quoted message.
    for (const char* value : {"437", "1259", "12x", "-1252"}) {
        CodePageScope scope(value);
        EXPECT_EXIT(ov::SystemCodePage(), ::testing::ExitedWithCode(2), "not a code page this system supports")
            << value;
    }
}

TEST(CodePage, WindowsPagesBeyondLatinConvertBothWays) {
    struct Case {
        const char* page;
        std::string bytes;
        std::string utf8;
    };
    const Case cases[] = {
        {"1251", "\xCF\xF0\xE8\xE2\xE5\xF2", "Привет"},
        {"1250", "\x8A\xE8\xF8", "Ščř"},
        {"1253", "\xE1\xE2\xE3", "αβγ"},
        {"874", "\xA1\xD2", "กา"},
        {"932", "\x93\xFA\x96\x7B\xB1", "日本ｱ"},  // two double-byte characters and a half-width one
        {"936", "\xD6\xD0\xCE\xC4", "中文"},
        {"949", "\xC7\xD1\xB1\xDB", "한글"},
        {"950", "\xA4\xA4\xA4\xE5", "中文"},
        {"1258", "\xEA\xD5", "êƠ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        CodePageScope scope(c.page);
        EXPECT_EQ(ov::AnsiToUtf8(c.bytes), c.utf8);
        EXPECT_EQ(ov::Utf8ToAnsi(c.utf8), c.bytes);
        // Going out through UTF-16 and back must return the same bytes, the double-byte pairs of
        // 932, 936, 949 and 950 included.
        EXPECT_EQ(ov::Utf16ToAnsi(ov::AnsiToUtf16(c.bytes)), c.bytes);
    }
    CodePageScope japanese("932");
    // A lead byte without its trail byte is damage, not half a character;
    // what the page cannot hold becomes '?'.
    EXPECT_EQ(ov::AnsiToUtf8("a\x93"), "a\xEF\xBF\xBD");
    EXPECT_EQ(ov::Utf8ToAnsi("a\xD0\x96" "b"), "a\x84" "Gb");  // Ж is in Shift-JIS
    // The four-byte sequence is a single character, so it becomes one '?', not one per byte.
    EXPECT_EQ(ov::Utf8ToAnsi("\xF0\x9F\x98\x80"), "?");
}

TEST(CodePage, Windows1252MapsItsSpecialBytesAndRoundTripsEveryByte) {
    CodePageScope scope("1252");
    EXPECT_EQ(ov::AnsiToUtf16("\x80"), u"\u20AC");
    EXPECT_EQ(ov::AnsiToUtf16("\x9F"), u"\u0178");
    EXPECT_EQ(ov::AnsiToUtf16("\xE4"), u"\u00E4");
    EXPECT_EQ(ov::AnsiToUtf8("Gr\xFC\xDF" "e \x80"), "Grüße €");
    std::string all;
    for (int byte = 1; byte < 256; ++byte) {
        all += static_cast<char>(byte);
    }
    // The loop starts at 1, so every byte from 1 to 255 must survive both the UTF-16 and the UTF-8
    // round trip under 1252.
    EXPECT_EQ(ov::Utf16ToAnsi(ov::AnsiToUtf16(all)), all);
    EXPECT_EQ(ov::Utf8ToAnsi(ov::AnsiToUtf8(all)), all);
}

TEST(CodePage, UnmappableCharactersBecomeQuestionMarks) {
    CodePageScope scope("1252");
    EXPECT_EQ(ov::Utf8ToAnsi("a\xE2\x82\xAC\xE4\xB8\xAD" "b"), "a\x80?b");  // € maps, 中 does not
    EXPECT_EQ(ov::Utf16ToAnsi(u"\U0001F600"), "?");                      // one character, one '?'
    EXPECT_EQ(ov::Utf16ToAnsi(u"\u0080"), "?");  // a C1 control 1252 gives another meaning
    // The nested scope switches to 28591, where U+20AC has no byte while U+00FF and byte 0x80 keep
    // the same numbers.
    CodePageScope latin1("28591");
    EXPECT_EQ(ov::Utf16ToAnsi(u"\u20AC\u00FF"), "?\xFF");
    EXPECT_EQ(ov::AnsiToUtf16("\x80"), u"\u0080");
}

TEST(CodePage, Utf8AndUtf16ConversionsHandleSurrogatesAndDamage) {
    EXPECT_EQ(ov::Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(ov::Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
    // A lone surrogate, a truncated sequence, an overlong encoding: U+FFFD each.
    EXPECT_EQ(ov::Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
    EXPECT_EQ(ov::Utf8ToUtf16("a\xE2\x82"), u"a\uFFFD\uFFFD");
    EXPECT_EQ(ov::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
    // Under 65001 the ANSI conversions are expected to carry UTF-8 bytes unchanged in both
    // directions.
    CodePageScope scope("65001");
    EXPECT_EQ(ov::AnsiToUtf16("\xC3\xA4"), u"\u00E4");
    EXPECT_EQ(ov::Utf16ToAnsi(u"\u00E4"), "\xC3\xA4");
}

}  // namespace
