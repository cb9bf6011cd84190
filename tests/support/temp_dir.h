// A fresh folder under the system's temporary folder for one test, by its
// canonical path (no trailing slash), removed with everything in it when the
// object goes away. Header-only, for every C++ test program.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir {
public:
    explicit TempDir(const std::string& prefix = "xfer-test") {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(tmpl.data()))
            abort();
        char real[PATH_MAX];
        path_ = realpath(tmpl.c_str(), real) ? real : tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Writes bytes into the file name (its folder must exist); returns its path.
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string p = file(name);
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    std::string read(const std::string& name) const {
        std::ifstream in(file(name), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void mkdir(const std::string& name) const { ::mkdir(file(name).c_str(), 0755); }

private:
    std::string path_;
};
