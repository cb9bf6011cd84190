// The script commands: new, send, wait, sleep, print, assist, free, quit,
// and the extensions on and echo.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "outcome.h"
#include "script_reader.h"

namespace norv_cli {

// Runs one script line. A blank or comment line does nothing.
Outcome run_line(Host& host, const std::string& text, const Where& where);
// Runs the words of one line (not empty).
Outcome run_words(Host& host, const std::vector<Word>& words, const Where& where);

// True for the words that start a command line rather than a message.
bool is_command(const std::string& word);

}  // namespace norv_cli
