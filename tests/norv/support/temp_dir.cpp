/*
 * Gives a test its own directory and small helpers that work on names relative to it. The
 * constructor creates the directory and fixes path, which the helpers reach through file(), and
 * the destructor deletes the tree.
 */
#include "support/temp_dir.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norv-test-XXXXXX").string();
    // mkdtemp replaces the X characters in the string's own buffer, so tmpl holds the real name
    // afterwards.
    if (!mkdtemp(tmpl.data()))
        abort();
    char real[PATH_MAX];
    path = realpath(tmpl.c_str(), real) ? real : tmpl;
}

TempDir::~TempDir() {
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
}

std::string TempDir::read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void TempDir::mkdir(const std::string& name) const {
    ::mkdir(file(name).c_str(), 0755);
}
