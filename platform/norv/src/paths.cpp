// Folders and the names of files in them. A folder is a short path id,
// interned once per canonical absolute folder path (ids from 1; 0 is none).
// A file is a name inside a folder: a name that is empty, ".", "..", holds
// "/" or is too long for a path buffer is refused, so no outside text can
// reach another folder (a C string cannot hold a NUL byte: a text cut at one
// is just shorter). Results are 0 or an errno value. Open files are in
// files.cpp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <unordered_map>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

struct PathTable {
    std::vector<std::string> folders;  // id - 1 -> canonical folder path
    std::unordered_map<std::string, short> ids;
    std::string default_folder;        // "" : the current folder
    std::vector<std::string> search;   // added by norv_add_search_path, in order
};

PathTable& table() {
    static auto* t = new PathTable();
    return *t;
}

constexpr long kMaxFolders = 32767;

bool canonical(const std::string& text, std::string* out) {
    char buf[PATH_MAX];
    if (!realpath(text.c_str(), buf))
        return false;
    *out = buf;
    return true;
}

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

namespace norv_rt {

const std::string* folder_of(short id) {
    PathTable& t = table();
    if (id < 1 || id > (long)t.folders.size())
        return nullptr;
    return &t.folders[(size_t)id - 1];
}

std::string path_join(const std::string& folder, const char* name) {
    if (!name || !name[0])
        return folder;
    return folder == "/" ? folder + name : folder + "/" + name;
}

// The full path of name in folder id; false for an unknown id or a refused
// name ("" stands for the folder itself when allow_folder).
bool file_path(short id, const char* name, bool allow_folder, std::string* out) {
    const std::string* folder = folder_of(id);
    if (!folder)
        return false;
    bool is_self = !name || !name[0];
    if (is_self ? !allow_folder : !valid_file_name(name))
        return false;
    *out = path_join(*folder, is_self ? nullptr : name);
    return true;
}

}  // namespace norv_rt

namespace {

std::string current_folder() {
    std::string cwd;
    return canonical(".", &cwd) ? cwd : std::string();
}

}  // namespace

namespace norv_rt {

bool valid_file_name(const char* name) {
    if (!name || !name[0] || strchr(name, '/'))
        return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    return strlen(name) < NORV_MAX_PATH_CHARS;
}

short folder_id(const std::string& canonical_folder) {
    PathTable& t = table();
    auto found = t.ids.find(canonical_folder);
    if (found != t.ids.end())
        return found->second;
    if ((long)t.folders.size() >= kMaxFolders)
        return 0;
    t.folders.push_back(canonical_folder);
    short id = (short)t.folders.size();
    t.ids.emplace(canonical_folder, id);
    return id;
}

// A folder gives itself and leaf ""; an existing file its folder and its
// name as written (the folder is canonical, the leaf is not resolved).
bool resolve_path(const char* text, std::string* folder, std::string* leaf) {
    if (!text || !text[0])
        return false;
    struct stat st;
    if (stat(text, &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode)) {
        leaf->clear();
        return canonical(text, folder);
    }
    std::string path(text);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!valid_file_name(name.c_str()) || !canonical(dir, folder))
        return false;
    *leaf = name;
    return true;
}

std::string patch_folder() {
    norv_symbol* bound = gensym("#P");
    void* patch = bound ? bound->s_thing : nullptr;
    if (!patch)
        return std::string();
    norv_symbol* file = object_attr_getsym(patch, gensym("filepath"));
    std::string folder, leaf;
    return resolve_path(file->s_name, &folder, &leaf) ? folder : std::string();
}

}  // namespace norv_rt

void norv_set_default_path(const char* folder) EXPORT_MAIN_THREAD {
    std::string text = folder ? folder : "";
    std::string resolved;
    table().default_folder = !text.empty() && canonical(text, &resolved) ? resolved : text;
} EXPORT_END(norv_set_default_path)

void norv_add_search_path(const char* folder) EXPORT_MAIN_THREAD {
    if (!folder || !folder[0])
        return;
    std::string resolved;
    table().search.push_back(canonical(folder, &resolved) ? resolved : std::string(folder));
} EXPORT_END(norv_add_search_path)

// 0 when the default folder does not exist.
short path_getdefault(void) EXPORT_MAIN_THREAD {
    const std::string& text = table().default_folder;
    std::string folder;
    if (!canonical(text.empty() ? "." : text, &folder) || !is_folder(folder))
        return 0;
    return folder_id(folder);
} EXPORT_END(path_getdefault, 0)

short path_frompathname(const char* name, short* path, char* filename) EXPORT_MAIN_THREAD {
    std::string folder, leaf;
    if (!path || !resolve_path(name, &folder, &leaf))
        return ENOENT;
    short id = folder_id(folder);
    if (!id)
        return ENFILE;
    *path = id;
    if (filename)
        memcpy(filename, leaf.c_str(), leaf.size() + 1);
    return 0;
} EXPORT_END(path_frompathname, export_boundary::error_number())

// Non-zero for an unknown id, a refused name or a result that does not fit
// NORV_MAX_PATH_CHARS bytes. The folder has no trailing slash (but "/").
short path_topathname(short path, const char* file, char* name) EXPORT_MAIN_THREAD {
    std::string full;
    if (!name || !file_path(path, file, true, &full))
        return EINVAL;
    if (full.size() + 1 > NORV_MAX_PATH_CHARS)
        return ENAMETOOLONG;
    memcpy(name, full.c_str(), full.size() + 1);
    return 0;
} EXPORT_END(path_topathname, export_boundary::error_number())

short path_deletefile(const char* name, short path) EXPORT_MAIN_THREAD {
    std::string full;
    if (!file_path(path, name, false, &full))
        return EINVAL;
    return unlink(full.c_str()) == 0 ? 0 : (short)errno;
} EXPORT_END(path_deletefile, export_boundary::error_number())

short path_renamefile(const char* from, short path, const char* to) EXPORT_MAIN_THREAD {
    std::string src, dst;
    if (!file_path(path, from, false, &src) || !file_path(path, to, false, &dst))
        return EINVAL;
    return rename(src.c_str(), dst.c_str()) == 0 ? 0 : (short)errno;
} EXPORT_END(path_renamefile, export_boundary::error_number())

// The file (name "" : the folder) must exist.
short path_tofsref(short path, const char* name, FSRef* ref) EXPORT_MAIN_THREAD {
    std::string full;
    if (!ref || !file_path(path, name, true, &full))
        return EINVAL;
    if (full.size() + 1 > kFSRefPathMax)
        return ENAMETOOLONG;
    struct stat st;
    if (stat(full.c_str(), &st) != 0)
        return (short)errno;
    memcpy(ref->path, full.c_str(), full.size() + 1);
    return 0;
} EXPORT_END(path_tofsref, export_boundary::error_number())

// Looks in the patch's folder, the current folder, then the folders of
// norv_add_search_path, in that order, for a file (not a folder) of that
// name. ENOENT when none has it.
short locatefile_extended(char* name, short* outvol, long* outtype, const long* typelist,
                          short numtypes) EXPORT_MAIN_THREAD {
    (void)typelist;
    (void)numtypes;
    if (!outvol || !valid_file_name(name))
        return EINVAL;
    std::vector<std::string> folders;
    std::string patch = patch_folder();
    if (!patch.empty())
        folders.push_back(patch);
    std::string cwd = current_folder();
    if (!cwd.empty())
        folders.push_back(cwd);
    for (const std::string& f : table().search)
        folders.push_back(f);
    for (const std::string& folder : folders) {
        struct stat st;
        std::string full = path_join(folder, name);
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        short id = folder_id(folder);
        if (!id)
            return ENFILE;
        *outvol = id;
        if (outtype)
            *outtype = 0;
        return 0;
    }
    return ENOENT;
} EXPORT_END(locatefile_extended, export_boundary::error_number())