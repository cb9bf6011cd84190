/*
 * Turns a script line into words, and a word into a long, a float or a symbol. Splitting comes
 * first and records which words were quoted; typing then relies on that flag, so a quoted 12 stays
 * a symbol. Number words are checked against a strict grammar before any conversion, so the
 * conversion calls see only text already known to be a number.
 */
#include "script_reader.h"

#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace norv_cli {
namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Created on first use and kept for the life of the process, so strtod_l reads '.' as the decimal
// point whatever locale the program runs in.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", (locale_t)0);
    return loc;
}

// Reads a quoted word starting at line[*pos] == '"'; on success *pos is just
// past the closing quote.
bool read_quoted(const std::string& line, size_t* pos, std::string* out, std::string* error) {
    size_t i = *pos + 1;
    while (i < line.size()) {
        char c = line[i];
        if (c == '"') {
            *pos = i + 1;
            return true;
        }
        // A backslash that ends the line has no partner, so it is kept as text and the loop then
        // ends with the quote still open.
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
            out->push_back(line[i + 1]);
            i += 2;
            continue;
        }
        out->push_back(c);
        i++;
    }
    *error = "unbalanced quote";
    return false;
}

}  // namespace

bool split_line(const std::string& raw, std::vector<Word>* words, std::string* error) {
    words->clear();
    std::string line = raw;
    // A line cut at the newline from a CRLF file still ends in a carriage return, which would
    // otherwise become part of the last word.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.find('\0') != std::string::npos) {
        *error = "line holds a NUL byte";
        return false;
    }
    size_t i = 0;
    while (i < line.size() && is_blank(line[i]))
        i++;
    // Only a leading '#' starts a comment; in "a #b" the second word is "#b".
    if (i < line.size() && line[i] == '#')
        return true;

    while (i < line.size()) {
        if (is_blank(line[i])) {
            i++;
            continue;
        }
        Word w;
        // An empty pair of quotes still gives a word, one with empty text.
        if (line[i] == '"') {
            w.quoted = true;
            if (!read_quoted(line, &i, &w.text, error)) {
                words->clear();
                return false;
            }
            if (i < line.size() && !is_blank(line[i])) {
                *error = "text right after a closing quote";
                words->clear();
                return false;
            }
        } else {
            while (i < line.size() && !is_blank(line[i])) {
                if (line[i] == '"') {
                    *error = "quote inside a word";
                    words->clear();
                    return false;
                }
                w.text.push_back(line[i++]);
            }
        }
        words->push_back(std::move(w));
    }
    return true;
}

namespace {

// Moves *i past the digits there; returns how many.
size_t skip_digits(const std::string& s, size_t* i) {
    size_t n = 0;
    while (*i < s.size() && is_digit(s[*i])) {
        (*i)++;
        n++;
    }
    return n;
}

// Whether s is a number: [+-]DIGITS[.DIGITS][(e|E)[+-]DIGITS], with a digit
// before or after the point. *integral: it has neither point nor exponent.
bool is_number_word(const std::string& s, bool* integral) {
    size_t i = 0;
    if (s[i] == '+' || s[i] == '-')
        i++;
    // Digits on both sides of the point are added up, so "5." and ".5" pass while "." and "+" do
    // not.
    size_t digits = skip_digits(s, &i);
    bool point = false;
    if (i < s.size() && s[i] == '.') {
        point = true;
        i++;
        digits += skip_digits(s, &i);
    }
    if (digits == 0)
        return false;
    bool exponent = false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-'))
            j++;
        if (skip_digits(s, &j) == 0)
            return false;
        exponent = true;
        i = j;
    }
    *integral = !point && !exponent;
    // Leftover characters make the whole word a symbol: "12ab" stops at index 2 of 4.
    return i == s.size();
}

}  // namespace

TypedArg type_word(const Word& w) {
    TypedArg arg;
    if (w.quoted || w.text.empty())
        return arg;
    const std::string& s = w.text;
    bool integral = false;
    if (!is_number_word(s, &integral))
        return arg;

    // from_chars ignores the C locale, so a script reads the same under any
    // LC_NUMERIC; it takes no leading '+'.
    const char* first = s.data() + (s[0] == '+' ? 1 : 0);
    const char* last = s.data() + s.size();
    // Too many digits for a long make from_chars fail, and the word goes on to the float path:
    // 99999999999999999999 becomes 1e20.
    if (integral) {
        long v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
            arg.kind = ArgKind::Long;
            arg.l = v;
            return arg;
        }
    }
    // Out of range: strtod's answer (infinity, or zero for underflow).
    double d = 0;
    if (std::from_chars(first, last, d).ec != std::errc())
        d = strtod_l(s.c_str(), nullptr, c_locale());
    arg.kind = ArgKind::Float;
    arg.f = d;
    return arg;
}

}  // namespace norv_cli
