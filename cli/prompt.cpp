#include "prompt.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <string>

#include "cf.h"
#include "atom_format.h"
#include "commands.h"
#include "line_editor.h"

namespace norv_cli {
namespace {

const char kPromptObject[] = "xfer";

struct Input {
    std::string partial;            // bytes after the last newline
    std::deque<std::string> lines;  // complete lines not yet run
    bool eof = false;
    bool watching = false;
};

void stop_watching(Input* in) {
    if (in->watching) {
        CFRunLoopRemoveReadDescriptor(CFRunLoopGetCurrent(), STDIN_FILENO);
        in->watching = false;
    }
}

// Runs from the run loop when standard input is readable. Only collects the
// lines: they run at top level, after the loop has returned.
void stdin_readable(int fd, void* ctx) {
    Input* in = static_cast<Input*>(ctx);
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        if (!in->partial.empty())
            in->lines.push_back(std::move(in->partial));
        in->partial.clear();
        in->eof = true;
        stop_watching(in);
        return;
    }
    in->partial.append(buf, (size_t)n);
    size_t start = 0;
    for (size_t nl; (nl = in->partial.find('\n', start)) != std::string::npos; start = nl + 1)
        in->lines.push_back(in->partial.substr(start, nl - start));
    in->partial.erase(0, start);
}

// The line's words, addressed to xfer unless they start with a command or
// an object name. exit and q quit, as quit does.
Outcome run_prompt_line(Host& host, const std::string& text, const Where& where) {
    std::vector<Word> words;
    if (auto unrun = split_script_line(text, &words))
        return *unrun;
    const Word& first = words[0];
    if (words.size() == 1 && !first.quoted && (first.text == "exit" || first.text == "q") && !host.find(first.text))
        return Outcome{Status::quit, ""};
    bool direct = (!first.quoted && is_command(first.text)) || host.find(first.text);
    if (!direct) {
        // A typo of a command goes to xfer too: the suggestion covers both.
        void* xfer = host.find(kPromptObject);
        std::vector<std::string> names = xfer ? member_names(xfer) : std::vector<std::string>{};
        if (xfer && std::find(names.begin(), names.end(), first.text) == names.end()) {
            for (const std::string& c : command_names())
                names.push_back(c);
            names.push_back("exit");
            return Outcome::fail(std::string(kPromptObject) + " does not understand " +
                                 format_symbol(first.text.c_str()) + did_you_mean(first.text, names));
        }
        words.insert(words.begin(), Word{kPromptObject, false});
    }
    return run_words(host, words, where);
}

// Lines the editor hands over; null is the end of input.
void editor_line(const char* line, void* ctx) {
    Input* in = static_cast<Input*>(ctx);
    if (line)
        in->lines.push_back(line);
    else
        in->eof = true;
}

// Tab: the first word is a command, an object or what xfer understands;
// after an object, what it understands; after a command that takes a NAME,
// the objects; after wait NAME or on NAME, what NAME understands.
std::vector<std::string> complete(const std::string& before, const std::string& word, void* ctx) {
    Host& host = *static_cast<Host*>(ctx);
    std::vector<Word> words;
    std::string error;
    if (!split_line(before, &words, &error))
        return {};
    std::vector<std::string> names;
    auto members_of = [&](const std::string& name) {
        if (void* obj = host.find(name)) {
            for (const std::string& m : member_names(obj))
                names.push_back(m);
        }
    };
    static const char* const kTakesName[] = {"wait", "print", "free", "help", "assist", "on"};
    if (words.empty()) {
        names = command_names();
        names.push_back("exit");
        for (const std::string& n : host.names())
            names.push_back(n);
        members_of(kPromptObject);
    } else if (words.size() == 1 && host.find(words[0].text)) {
        members_of(words[0].text);
    } else if (words.size() == 1) {
        for (const char* c : kTakesName) {
            if (words[0].text == c)
                names = host.names();
        }
        if (words[0].text == "wait")
            names.push_back("all");
    } else if (words.size() == 2 && (words[0].text == "wait" || words[0].text == "on")) {
        members_of(words[1].text);
    }
    std::vector<std::string> out;
    for (const std::string& n : names) {
        if (n.compare(0, word.size(), word) == 0 && std::find(out.begin(), out.end(), n) == out.end())
            out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// $XDG_STATE_HOME/norv/history, or ~/.local/state/norv/history; "" when
// neither can be found.
std::string history_file() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::string(state) + "/norv/history";
    const char* home = std::getenv("HOME");
    if (home && *home == '/')
        return std::string(home) + "/.local/state/norv/history";
    return "";
}

// Line editing needs the terminal on both ends: input and the prompt.
// Otherwise the lines are read from stdin as it becomes readable.
void start_input(Host& host, Input* in, LineEditor* editor) {
    if (isatty(STDIN_FILENO) && isatty(STDERR_FILENO)) {
        host.say("norv: lines go to the object xfer (download URL, help xfer); Tab completes; exit or Ctrl-D quits");
        editor->set_completion(complete, &host);
        editor->set_history_file(history_file());
        editor->start("norv> ", editor_line, in);
        host.attach_editor(editor);
    } else {
        CFRunLoopAddReadDescriptor(CFRunLoopGetCurrent(), STDIN_FILENO, stdin_readable, in);
        in->watching = true;
    }
}

// Whether the prompt ends, and with which exit code.
struct PromptEnd {
    bool quit = false;
    int code = 0;
};

// Only quit and signals are kept pending at a prompt.
void take_pending(Host& host, PromptEnd* end) {
    if (!host.pending())
        return;
    Outcome o = *host.pending();
    host.clear_pending();
    if (o.status == Status::quit || o.status == Status::signal) {
        end->quit = true;
        end->code = exit_code(o);
    }
}

// Runs the lines read so far, one by one, until one quits. Returns whether
// any ran.
bool run_read_lines(Host& host, Input* in, Where* where, PromptEnd* end) {
    bool ran = false;
    while (!in->lines.empty() && !end->quit) {
        std::string text = std::move(in->lines.front());
        in->lines.pop_front();
        where->line++;
        ran = true;
        host.set_line(*where);
        Outcome o = run_prompt_line(host, text, *where);
        host.settle();
        if (o.status == Status::quit)
            end->quit = true;
        else if (o.status != Status::ok && !host.pending())
            host.report(*where, o.reason);
        take_pending(host, end);
    }
    return ran;
}

}  // namespace

int run_prompt(Host& host) {
    host.set_interactive(true);
    Where where{"-", 0};
    std::string why;
    if (!host.create(kPromptObject, "trell.xfer", 0, nullptr, &why)) {
        host.report(where, why);
        return 1;
    }
    host.settle();

    Input in;
    LineEditor editor;
    start_input(host, &in, &editor);
    host.show_prompt(true);
    PromptEnd end;
    while (!end.quit) {
        bool ran = run_read_lines(host, &in, &where, &end);
        if (end.quit || in.eof)
            break;
        if (ran)
            host.show_prompt(true);  // after a line with no output too
        host.turn(3600);
        take_pending(host, &end);
    }
    stop_watching(&in);
    editor.stop();
    host.attach_editor(nullptr);
    return end.code;
}

}  // namespace norv_cli
