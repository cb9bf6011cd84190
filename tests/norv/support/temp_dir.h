// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
#pragma once

#include <string>

struct TempDir {
    std::string path;  // canonical, without a trailing slash
    TempDir();
    ~TempDir();
    std::string file(const std::string& name) const { return path + "/" + name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;
    void mkdir(const std::string& name) const;
};
