/*
 * Checks the two steps that turn a script line into arguments: split_line cuts it into words and
 * marks the quoted ones, and type_word then decides whether a word is a long, a float or a symbol.
 * The quoted flag links the two, since a quoted "12" must stay a symbol. Failed splits must give
 * an exact error and leave no words behind.
 */
#include "script_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using norv_cli::ArgKind;
using norv_cli::split_line;
using norv_cli::type_word;
using norv_cli::Word;

namespace {

// Words as text, a quoted word marked with a leading '=' so that the table
// shows which words were quoted.
std::vector<std::string> shown(const std::vector<Word>& words) {
    // An unquoted word that itself began with "=" would look quoted here, so the tables should
    // avoid one.
    std::vector<std::string> out;
    for (const Word& w : words)
        out.push_back(w.quoted ? "=" + w.text : w.text);
    return out;
}

TEST(SplitLine, Words) {
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"   \t  ", {}},
        {"# a comment \"unbalanced", {}},
        {"   # indented comment", {}},
        {"x download http://h/a#frag", {"x", "download", "http://h/a#frag"}},
        {"  new   x\ttrell.xfer  ", {"new", "x", "trell.xfer"}},
        {"x password \"two words\"", {"x", "password", "=two words"}},
        {"echo \"\"", {"echo", "="}},
        {"echo \"a \\\"q\\\" b\"", {"echo", "=a \"q\" b"}},
        {"echo \"back\\\\slash\"", {"echo", "=back\\slash"}},
        {"echo \"C:\\dir\"", {"echo", "=C:\\dir"}},   // other escapes stay as written
        {"echo a\\b", {"echo", "a\\b"}},               // no escapes outside quotes
        {"echo \"#not a comment\"", {"echo", "=#not a comment"}},
        {"x getconvert\r", {"x", "getconvert"}},       // CRLF script
        {"\"new\" 1", {"=new", "1"}},
    };
    for (const Case& c : cases) {
        std::vector<Word> words;
        std::string error;
        // The error is printed with the line, so a wrongly refused case shows its reason.
        ASSERT_TRUE(split_line(c.line, &words, &error)) << c.line << ": " << error;
        EXPECT_EQ(shown(words), c.words) << c.line;
    }
}

// Quotes must enclose a whole word, so text touching either side is an error. An escaped quote
// does not close: a line ending in \" is still open.
TEST(SplitLine, Refused) {
    struct Case {
        std::string line;
        const char* error;
    } cases[] = {
        {"x download \"http://h/a", "unbalanced quote"},
        {"echo \"ends in escape\\\"", "unbalanced quote"},
        {"\"", "unbalanced quote"},
        {"echo ab\"cd\"", "quote inside a word"},
        {"echo \"ab\"cd", "text right after a closing quote"},
        {std::string("echo a\0b", 8), "line holds a NUL byte"},
    };
    for (const Case& c : cases) {
        // Starts with a leftover word, to prove that a failed split clears the output.
        std::vector<Word> words{Word{"stale", false}};
        std::string error;
        EXPECT_FALSE(split_line(c.line, &words, &error)) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
        EXPECT_TRUE(words.empty()) << c.line;
    }
}

// A word is a number only if all of it is one: "12abc" and "1e" are symbols. Digits on one side of
// the point are enough, so "1." and ".5" are floats. Hex and "inf" stay symbols, although strtod
// would take them.
TEST(TypeWord, Kinds) {
    struct Case {
        const char* text;
        bool quoted;
        ArgKind kind;
        double value;
    } cases[] = {
        {"12", false, ArgKind::Long, 12},
        {"-3", false, ArgKind::Long, -3},
        {"+4", false, ArgKind::Long, 4},
        {"0", false, ArgKind::Long, 0},
        {"1.5", false, ArgKind::Float, 1.5},
        {"1e3", false, ArgKind::Float, 1000},
        {"-2.5E-1", false, ArgKind::Float, -0.25},
        {"1.", false, ArgKind::Float, 1},
        {".5", false, ArgKind::Float, 0.5},
        {"99999999999999999999", false, ArgKind::Float, 1e20},  // too large for a long
        {"12", true, ArgKind::Symbol, 0},
        {"abc", false, ArgKind::Symbol, 0},
        {"12abc", false, ArgKind::Symbol, 0},
        {"1e", false, ArgKind::Symbol, 0},
        {"e3", false, ArgKind::Symbol, 0},
        {".", false, ArgKind::Symbol, 0},
        {"-", false, ArgKind::Symbol, 0},
        {"+-1", false, ArgKind::Symbol, 0},
        {"1.2.3", false, ArgKind::Symbol, 0},
        {"0x10", false, ArgKind::Symbol, 0},
        {"inf", false, ArgKind::Symbol, 0},
        {"", true, ArgKind::Symbol, 0},
    };
    for (const Case& c : cases) {
        auto arg = type_word(Word{c.text, c.quoted});
        EXPECT_EQ(arg.kind, c.kind) << c.text;
        // Only the field that belongs to the kind is checked; for a symbol the table's value is a
        // mere filler.
        if (c.kind == ArgKind::Long) {
            EXPECT_EQ(arg.l, (long)c.value) << c.text;
        }
        if (c.kind == ArgKind::Float) {
            EXPECT_DOUBLE_EQ(arg.f, c.value) << c.text;
        }
    }
}

TEST(TypeWord, IgnoresNumericLocale) {
    // The runtime may set a locale whose decimal separator is a comma.
    const char* old = setlocale(LC_NUMERIC, nullptr);
    // A copy is needed, as the next setlocale call may reuse the returned buffer.
    std::string saved = old ? old : "C";
    if (!setlocale(LC_NUMERIC, "de_DE.UTF-8"))
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";
    auto arg = type_word(Word{"1.5", false});
    // Put back before the checks, so that later tests in this process run under the former locale.
    setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(arg.kind, ArgKind::Float);
    EXPECT_DOUBLE_EQ(arg.f, 1.5);
}

}  // namespace
