// Fuzz target: the norv script reader (splitting a line into words and
// typing each word).
//
// Input: one script line (a newline in it ends the line, as the script
// runner reads lines).
//
// Checked: an unquoted word holds no blank and no quote; each word's type
// matches a plain reference (a wholly decimal integer that fits is a long
// of strtol's value, one that does not fit or a decimal number with a point
// or an exponent is a float of strtod's value, anything else and every
// quoted word a symbol); and a word without control bytes, written as the
// host writes a symbol, reads back as the same text.
#include <errno.h>
#include <locale.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "atom_format.h"
#include "fuzz_check.h"
#include "script_reader.h"

using norv_cli::ArgKind;
using norv_cli::Word;

namespace {

bool digit(char c) {
    return c >= '0' && c <= '9';
}

// [sign] digits, nothing else.
bool is_integer_text(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); i++)
        if (!digit(s[i]))
            return false;
    return true;
}

// [sign] (digits [. digits*] | . digits) [(e|E) [sign] digits], with a point
// or an exponent.
bool is_decimal_text(const std::string& s) {
    size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    size_t mantissa = 0;
    bool point = false, exponent = false;
    while (i < s.size() && digit(s[i]))
        i++, mantissa++;
    if (i < s.size() && s[i] == '.') {
        point = true;
        i++;
        while (i < s.size() && digit(s[i]))
            i++, mantissa++;
    }
    if (mantissa == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        i++;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            i++;
        size_t digits = 0;
        while (i < s.size() && digit(s[i]))
            i++, digits++;
        if (digits == 0)
            return false;
        exponent = true;
    }
    return i == s.size() && (point || exponent);
}

locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

void check_type(const Word& w) {
    norv_cli::TypedArg t = norv_cli::type_word(w);
    if (w.quoted) {
        FUZZ_CHECK(t.kind == ArgKind::Symbol);
        return;
    }
    if (is_integer_text(w.text)) {
        errno = 0;
        long v = strtol(w.text.c_str(), nullptr, 10);
        if (errno == 0) {
            FUZZ_CHECK(t.kind == ArgKind::Long && t.l == v);
            return;
        }
        FUZZ_CHECK(t.kind == ArgKind::Float);
        FUZZ_CHECK(t.f == strtod_l(w.text.c_str(), nullptr, c_locale()));
        return;
    }
    if (is_decimal_text(w.text)) {
        FUZZ_CHECK(t.kind == ArgKind::Float);
        double want = strtod_l(w.text.c_str(), nullptr, c_locale());
        FUZZ_CHECK(t.f == want || (isnan(t.f) && isnan(want)));
        return;
    }
    FUZZ_CHECK(t.kind == ArgKind::Symbol);
}

bool has_control(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input((const char*)data, size);
    std::string line = input.substr(0, input.find('\n'));
    std::vector<Word> words;
    std::string error;
    if (!norv_cli::split_line(line, &words, &error)) {
        FUZZ_CHECK(!error.empty() && words.empty());
        return 0;
    }
    for (const Word& w : words) {
        if (!w.quoted) {
            FUZZ_CHECK(!w.text.empty());
            FUZZ_CHECK(w.text.find_first_of(" \t\"") == std::string::npos);
        }
        check_type(w);
        if (has_control(w.text) || w.text.find('\0') != std::string::npos)
            continue;
        // After a first word, so that a word starting with "#" is no comment.
        std::string written = "w " + norv_cli::format_symbol(w.text.c_str());
        std::vector<Word> read;
        FUZZ_CHECK(norv_cli::split_line(written, &read, &error));
        FUZZ_CHECK(read.size() == 2 && read[1].text == w.text);
    }
    return 0;
}
