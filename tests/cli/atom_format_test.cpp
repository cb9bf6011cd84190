/*
 * Checks how symbols, atoms, whole messages and raw rows are turned into display text. Small
 * helpers build tagged atoms, which go to format_atom alone or to format_message as an argument
 * array behind a selector. Symbols are quoted where a bare word would be ambiguous, while rows are
 * never quoted and only have their unprintable bytes and backslashes escaped.
 */
#include "atom_format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using norv_cli::format_atom;
using norv_cli::format_message;
using norv_cli::format_row;
using norv_cli::format_symbol;

namespace {

// The type tag and the a_w member must be set as a pair, here and in the two helpers below.
norv_atom long_atom(long v) {
    norv_atom a{};
    a.a_type = NORV_ATOM_LONG;
    a.a_w.w_long = v;
    return a;
}

norv_atom float_atom(float v) {
    norv_atom a{};
    a.a_type = NORV_ATOM_FLOAT;
    a.a_w.w_float = v;
    return a;
}

// The atom keeps only the pointer, so s must outlive it.
norv_atom sym_atom(norv_symbol* s) {
    norv_atom a{};
    a.a_type = NORV_ATOM_SYM;
    a.a_w.w_sym = s;
    return a;
}

// A "#" inside a word needs no quotes. Within quotes, a quote or backslash gets a backslash, and a
// control byte becomes two hex digits: a tab is \x09.
TEST(FormatSymbol, QuotesOnlyWhenNeeded) {
    struct Case {
        const char* text;
        const char* shown;
    } cases[] = {
        {"download", "download"},
        {"/tmp/out/readme.txt", "/tmp/out/readme.txt"},
        {"http://h/a?b=c#d", "http://h/a?b=c#d"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\\b", "\"a\\\\b\""},
        {"tab\there", "\"tab\\x09here\""},
        {"line\nbreak", "\"line\\x0abreak\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(format_symbol(c.text), c.shown) << c.text;
}

TEST(FormatAtom, Numbers) {
    EXPECT_EQ(format_atom(long_atom(0)), "0");
    EXPECT_EQ(format_atom(long_atom(-42)), "-42");
    // This is 2 to the power 32, which would be cut to 0 in 32 bits.
    EXPECT_EQ(format_atom(long_atom(4294967296L)), "4294967296");
    EXPECT_EQ(format_atom(float_atom(1.0f)), "1");
    EXPECT_EQ(format_atom(float_atom(0.5f)), "0.5");
    // Floats show at most six significant digits, with trailing zeros dropped.
    EXPECT_EQ(format_atom(float_atom(0.123456789f)), "0.123457");
    EXPECT_EQ(format_atom(float_atom(1e-7f)), "1e-07");
    EXPECT_EQ(format_atom(float_atom(123456789.0f)), "1.23457e+08");
}

TEST(FormatAtom, FloatsIgnoreNumericLocale) {
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // Copied, because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    std::string shown = format_atom(float_atom(0.25f));
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(shown, "0.25");
}

TEST(FormatMessage, SelectorAndAtoms) {
    norv_symbol download{"download", nullptr};
    norv_symbol path{"/tmp/my file.txt", nullptr};
    norv_symbol empty{"", nullptr};
    norv_atom args[] = {long_atom(1), sym_atom(&path)};
    EXPECT_EQ(format_message(&download, 2, args), "download 1 \"/tmp/my file.txt\"");
    EXPECT_EQ(format_message(&download, 0, nullptr), "download");
    norv_atom e[] = {sym_atom(&empty)};
    EXPECT_EQ(format_message(&download, 1, e), "download \"\"");
}

TEST(FormatRow, TrimsAndEscapes) {
    // The bytes are a std::string with an explicit length where they hold zeros; a plain literal
    // would end at the first one.
    struct Case {
        std::string bytes;
        std::string shown;
    } cases[] = {
        {std::string("hello\0\0\0", 8), "hello"},
        {std::string("\0\0\0", 3), ""},
        {"", ""},
        {std::string("a\0b\0", 4), "a\\x00b"},  // inner zero bytes are shown
        {"tab\tcr\r", "tab\\x09cr\\x0d"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\\\slash"},
        {"\"quoted\" stays", "\"quoted\" stays"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_row(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()), c.shown)
            << c.shown;
    }
}

}  // namespace
