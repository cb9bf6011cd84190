// The script commands: new, send, wait, sleep, print, assist, free, quit,
// and the extensions on and echo.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host.h"
#include "outcome.h"
#include "script_reader.h"

namespace norv_cli {

// Splits one script line into *words. Returns the outcome that ends the line
// unrun: a failure when it does not split, done when it holds no words (a
// blank or comment line); nothing when there are words to run.
std::optional<Outcome> split_script_line(const std::string& text, std::vector<Word>* words);
// Runs one script line. A blank or comment line does nothing.
Outcome run_line(Host& host, const std::string& text, const Where& where);
// Runs the words of one line (not empty).
Outcome run_words(Host& host, const std::vector<Word>& words, const Where& where);

// The first two dimensions of an object's output matrix, a row's bytes
// (every plane of each cell in turn) up to its last byte that is not zero.
struct MatrixText {
    std::string type;
    long planes = 0;
    long dim0 = 0;
    std::vector<std::string> rows;
};
// False, with *why (to follow the object's name), when obj has no output
// matrix or its geometry does not fit its data.
bool read_matrix(void* obj, MatrixText* out, std::string* why);

// What an object understands: its messages, its attributes and their get
// forms (getNAME), for suggestions and completion.
std::vector<std::string> member_names(void* obj);
// " (did you mean percent?)" for a word a typo away from one of names, or "".
std::string did_you_mean(const std::string& word, const std::vector<std::string>& names);
// The command words.
std::vector<std::string> command_names();

// True for the words that start a command line rather than a message.
bool is_command(const std::string& word);

}  // namespace norv_cli
