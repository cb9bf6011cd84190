// The save dialog. The host answers it with the path set by
// norv_set_dialog_answer; without one it asks on the terminal, and with no
// terminal it is cancelled. An answer is read so:
//   ""                     cancels;
//   an existing folder     is the chosen folder, the proposed name is kept;
//   FOLDER/NAME            with FOLDER existing: that folder, NAME the name;
//   anything else          cancels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

std::optional<std::string> g_answer;

constexpr short kCancelled = 1;

// False when stdin gives no line.
bool ask_on_terminal(const char* proposed, std::string* answer) {
    // A text prompt: the proposed name is dialog wording, not a default
    // that Enter would take (Enter cancels).
    (void)proposed;
    fprintf(stderr, "folder to save in (FOLDER, or FOLDER/NAME; Enter cancels): ");
    fflush(stderr);
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n = getline(&line, &cap, stdin);
    if (n < 0) {
        free(line);
        return false;
    }
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
        line[--n] = '\0';
    *answer = line;
    free(line);
    return true;
}

}  // namespace

void norv_set_dialog_answer(const char* path) EXPORT_MAIN_THREAD {
    if (path)
        g_answer = std::string(path);
    else
        g_answer.reset();
} EXPORT_END(norv_set_dialog_answer)

// 0 with *vol set (and name, for a FOLDER/NAME answer) when confirmed;
// non-zero when cancelled. name is a NORV_MAX_PATH_CHARS buffer.
short saveasdialog_extended(char* name, short* vol, long* type, const long* typelist,
                            short numtypes) EXPORT_MAIN_THREAD {
    (void)typelist;
    (void)numtypes;
    if (!vol)
        return kCancelled;
    std::string answer;
    if (g_answer)
        answer = *g_answer;
    else if (!isatty(STDIN_FILENO) || !ask_on_terminal(name, &answer))
        return kCancelled;
    if (answer.empty())
        return kCancelled;
    std::string folder, leaf;
    if (resolve_path(answer.c_str(), &folder, &leaf) && leaf.empty()) {
        short id = folder_id(folder);
        if (!id)
            return kCancelled;
        *vol = id;
    } else {
        // Not an existing folder: its parent must be one and the rest a file name.
        size_t slash = answer.find_last_of('/');
        std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : answer.substr(0, slash);
        std::string file = slash == std::string::npos ? answer : answer.substr(slash + 1);
        std::string pleaf;
        if (!valid_file_name(file.c_str()) || !resolve_path(parent.c_str(), &folder, &pleaf) || !pleaf.empty())
            return kCancelled;
        short id = folder_id(folder);
        if (!id)
            return kCancelled;
        *vol = id;
        if (name)
            memcpy(name, file.c_str(), file.size() + 1);
    }
    if (type)
        *type = 0;
    return 0;
} EXPORT_END(saveasdialog_extended, export_boundary::error_number())
