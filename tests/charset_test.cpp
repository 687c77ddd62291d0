// The code pages of dorvex-info against the system's own converter: every
// byte of the upper half, as iconv reads it, for the four pages with tables
// of their own and for those asked of the converter; UTF-8 taken whole or
// refused byte by byte; and a name typed in UTF-8 back in a page's bytes.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>
#include <thread>

#include "info/charset.h"

namespace dorvex {
namespace {

// What iconv makes of one byte of the page, in UTF-8; U+FFFD where it
// makes nothing, and for a C1 control, which no page here shows.
std::string iconv_byte(const char* page, unsigned char b) {
    iconv_t cd = ::iconv_open("UTF-8", page);
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << page;
    char in = static_cast<char>(b), out[8];
    char* ip = &in;
    char* op = out;
    size_t il = 1, ol = sizeof out;
    const bool ok = ::iconv(cd, &ip, &il, &op, &ol) != static_cast<size_t>(-1);
    ::iconv_close(cd);
    std::string utf8(out, sizeof out - ol);
    const bool c1 = utf8.size() == 2 && utf8[0] == '\xC2' && static_cast<unsigned char>(utf8[1]) < 0xA0;
    return ok && !utf8.empty() && !c1 ? utf8 : "\xEF\xBF\xBD";
}

TEST(Charset, EveryByteAsTheSystemsConverterReadsIt) {
    const struct {
        const char* name;  // as --charset and CHRS lines take it
        const char* iconv;
    } pages[] = {
        {"cp437", "CP437"},       {"cp850", "CP850"},        {"cp866", "CP866"},        {"iso-8859-1", "ISO-8859-1"},
        {"IBMPC", "CP437"},       {"+7_FIDO", "CP866"},      {"CP852", "CP852"},        {"CP865", "CP865"},
        {"CP848", "IBM848"},      {"CP1125", "CP1125"},      {"CP1250", "CP1250"},      {"CP1251", "CP1251"},
        {"CP1252", "CP1252"},     {"CP10000", "MACINTOSH"},  {"LATIN-2", "ISO-8859-2"}, {"ISO-8859-5", "ISO-8859-5"},
        {"LATIN-5", "ISO-8859-9"}, {"LATIN-9", "ISO-8859-15"}, {"KOI8-R", "KOI8-R"},     {"KOI8-U", "KOI8-U"},
        {"ASCII", "ASCII"},
    };
    for (const auto& p : pages) {
        Charset cs;
        ASSERT_TRUE(charset_by_name(p.name, &cs)) << p.name;
        Utf8Converter c(cs);
        unsigned differ = 0;
        for (unsigned b = 0x80; b < 0x100; ++b) {
            std::string got;
            c.append(std::string(1, static_cast<char>(b)), &got);
            const std::string want = iconv_byte(p.iconv, static_cast<unsigned char>(b));
            if (got != want && ++differ <= 4) ADD_FAILURE() << p.name << " byte " << std::hex << b << ": " << got << " not " << want;
            // What a byte reads as is typed back as that byte.
            std::string back;
            if (want != "\xEF\xBF\xBD") {
                EXPECT_TRUE(utf8_to_charset(want, cs, &back)) << p.name << " byte " << std::hex << b;
                EXPECT_EQ(back, std::string(1, static_cast<char>(b))) << p.name << " byte " << std::hex << b;
            }
        }
    }
    Charset cs;
    for (const char* unknown : {"FOO", "CP", "UTF", "cp4370", ""}) EXPECT_FALSE(charset_by_name(unknown, &cs)) << unknown;
    EXPECT_TRUE(charset_of_chrs("koi8-r 2", &cs));
    EXPECT_STREQ(charset_name(cs), "koi8-r");
}

// The pages taken from the converter, held to a letter each that their
// published tables give, so that a page named to the wrong converter page
// is seen whatever the converter says.
TEST(Charset, ConverterPagesGiveTheirOwnLetters) {
    const struct {
        const char* name;
        unsigned char byte;
        const char* utf8;
    } letters[] = {
        {"CP852", 0xA5, "\u0105"},      {"CP865", 0x9B, "\u00F8"},     {"CP1250", 0xB9, "\u0105"},
        {"CP1251", 0xC0, "\u0410"},     {"CP1252", 0x80, "\u20AC"},    {"CP10000", 0x80, "\u00C4"},
        {"LATIN-2", 0xB1, "\u0105"},    {"ISO-8859-5", 0xB0, "\u0410"}, {"LATIN-5", 0xD0, "\u011E"},
        {"LATIN-9", 0xA4, "\u20AC"},    {"KOI8-R", 0xC1, "\u0430"},    {"KOI8-U", 0xA4, "\u0454"},
    };
    for (const auto& l : letters) {
        Charset cs;
        ASSERT_TRUE(charset_by_name(l.name, &cs)) << l.name;
        Utf8Converter c(cs);
        std::string got;
        c.append(std::string(1, static_cast<char>(l.byte)), &got);
        EXPECT_EQ(got, l.utf8) << l.name;
    }
}

// In UTF-8 a whole sequence is itself; each byte of a broken one, an
// overlong one, a surrogate or a C1 control has no mapping and is counted.
TEST(Charset, Utf8SequencesWholeOrNot) {
    Charset cs;
    ASSERT_TRUE(charset_by_name("UTF-8", &cs));
    const std::string bad = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
        uint64_t unmapped;
    } cases[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Grüße € 😀", 0},
        {"\xC3", bad, 1},                              // cut at the end
        {"\xC3(", bad + "(", 1},                       // no continuation
        {"\xC0\xAF", bad + bad, 2},                    // overlong
        {"\xED\xA0\x80", bad + bad + bad, 3},          // a surrogate
        {"\xC2\x9B" "1m", bad + bad + "1m", 2},        // a C1 control
        {"\xF4\x90\x80\x80", bad + bad + bad + bad, 4},  // past U+10FFFF
    };
    for (const auto& c : cases) {
        Utf8Converter u(cs);
        std::string out;
        u.append(c.in, &out);
        EXPECT_EQ(out, c.out) << c.in;
        EXPECT_EQ(u.unmapped, c.unmapped) << c.in;
    }
    std::string bytes;
    EXPECT_TRUE(utf8_to_charset("Café", cs, &bytes));
    EXPECT_EQ(bytes, "Café");
    ASSERT_TRUE(charset_by_name("cp437", &cs));
    EXPECT_FALSE(utf8_to_charset("Привет", cs, &bytes));  // no Cyrillic in cp437
    EXPECT_FALSE(utf8_to_charset("\xC3", cs, &bytes));    // no UTF-8
}

// Printable ASCII goes through in whole words and the rest byte by byte:
// one other byte at any place of a text of any length short or long of a
// word (or none) is converted alone, with the ASCII around it as itself,
// in either page path and with a table's escapes; and the text is told
// printable ASCII only where that byte is.
TEST(Charset, OneOtherByteAnywhereAmongAscii) {
    Charset utf8;
    ASSERT_TRUE(charset_by_name("UTF-8", &utf8));
    const struct {
        Charset cs;
        TextForm form;
        char other;
        std::string want;
        uint64_t unmapped;
    } kinds[] = {
        {Charset::CP437, {}, '\x82', "\xC3\xA9", 0},                                 // é
        {Charset::CP437, {}, '\x01', "\xEF\xBF\xBD", 1},                             // a control
        {Charset::CP437, {Controls::REPLACED, false, true}, '\\', "\\\\", 0},      // a table's backslash
        {Charset::CP437, {}, '\x7F', "\xEF\xBF\xBD", 1},                             // DEL, past the printable
        {utf8, {}, '\xFF', "\xEF\xBF\xBD", 1},                                       // no UTF-8
    };
    // Up to two runs of sixteen and one of eight, and a tail.
    for (const auto& k : kinds)
        for (size_t n = 1; n <= 48; ++n)
            for (size_t at = 0; at <= n; ++at) {
                std::string in, want;
                for (size_t i = 0; i < n; ++i) {
                    const char c = static_cast<char>('A' + i % 26);
                    in.push_back(i == at ? k.other : c);
                    if (i == at)
                        want += k.want;
                    else
                        want.push_back(c);
                }
                Utf8Converter u(k.cs, k.form);
                std::string out = "x", whole = "x";
                whole += want;
                u.append(in, &out);
                EXPECT_EQ(out, whole) << n << " bytes, other at " << at;
                EXPECT_EQ(u.unmapped, at < n ? k.unmapped : 0) << n << " bytes, other at " << at;
                const bool ascii = k.other >= 0x20 && k.other < 0x7F;
                EXPECT_EQ(printable_ascii(in), at == n || ascii) << n << " bytes, other at " << at;
            }
}

// A page's points are made once, by whichever thread asks first: two that
// ask at once read the same (ThreadSanitizer runs this).
TEST(Charset, TwoThreadsAskForOnePageAtOnce) {
    std::string got[2];
    auto read = [](std::string* out) {
        Charset cs;
        if (!charset_by_name("KOI8-U", &cs)) return;
        Utf8Converter c(cs);
        c.append("\xF0\xD2\xC9\xD7\xA6\xD4", out);
    };
    std::thread a(read, &got[0]), b(read, &got[1]);
    a.join();
    b.join();
    EXPECT_EQ(got[0], "Привіт");
    EXPECT_EQ(got[1], "Привіт");
}

}  // namespace
}  // namespace dorvex
