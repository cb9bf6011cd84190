// Reading script lines: splitting a line into words and typing each word as
// a long, a float or a symbol. Pure text work, no runtime calls.
#pragma once

#include <string>
#include <vector>

namespace norv_cli {

struct Word {
    std::string text;
    bool quoted = false;  // written in double quotes: always a symbol
};

// Splits one line (without its newline) into words. Blanks (space, tab)
// separate words; a word that starts with a double quote runs to the next
// unescaped quote and may hold blanks, with \" and \\ as escapes (any other
// backslash is kept as written). A line whose first non-blank character is
// '#' is a comment and, like a blank line, gives no words. A trailing
// carriage return is ignored.
// Returns false with *error set for an unbalanced quote, a quote inside an
// unquoted word, text right after a closing quote, or a NUL byte.
bool split_line(const std::string& line, std::vector<Word>* words, std::string* error);

enum class ArgKind { Long, Float, Symbol };

struct TypedArg {
    ArgKind kind = ArgKind::Symbol;
    long l = 0;
    double f = 0;
};

// A word that is wholly a decimal integer (optional sign) is a long; one too
// large for a long is read as a float. A word that is wholly a decimal number
// with a point or an exponent is a float. Anything else, and every quoted
// word, is a symbol.
TypedArg type_word(const Word& w);

}  // namespace norv_cli
