#include "runner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "commands.h"

namespace norv_cli {

bool run_top_line(Host& host, const std::string& text, const Where& where, int* code) {
    Outcome o = run_line(host, text, where);
    host.settle();
    Where at = where;
    // A failure inside an `on` line happened first and stops the run.
    if (host.pending()) {
        o = *host.pending();
        at = host.pending_where();
        host.clear_pending();
    }
    switch (o.status) {
    case Status::ok:
        return true;
    case Status::quit:
        *code = 0;
        return false;
    default:
        host.report(at, o.reason);
        *code = exit_code(o.status);
        return false;
    }
}

int run_script(Host& host, const std::vector<std::string>& lines, const std::string& script) {
    int code = 0;
    for (size_t i = 0; i < lines.size(); i++) {
        if (!run_top_line(host, lines[i], Where{"-e", (long)i + 1}, &code))
            return code;
    }
    if (script.empty())
        return 0;

    std::ifstream file;
    std::istream* in = &std::cin;
    if (script != "-") {
        file.open(script, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "norv: cannot open %s: %s\n", script.c_str(), std::strerror(errno));
            return 2;
        }
        in = &file;
    }
    std::string text;
    for (long n = 1; std::getline(*in, text); n++) {
        if (!run_top_line(host, text, Where{script, n}, &code))
            return code;
    }
    return 0;
}

}  // namespace norv_cli
