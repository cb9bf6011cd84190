// Test support: a fresh folder under /tmp (its canonical path), removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/xfer_test_XXXXXX";
        path = std::filesystem::canonical(mkdtemp(tmpl));
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::filesystem::path write(const std::string& name, const std::string& bytes) const {
        std::filesystem::path p = path / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
};
