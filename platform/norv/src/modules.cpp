// Plug-in modules: opened with dlopen, their exported main called once with
// the module's name set, so that setup names the class after the module.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>

#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

std::string& loading_name() {
    static auto* name = new std::string();
    return *name;
}

std::set<std::string>& loaded_files() {
    static auto* files = new std::set<std::string>();
    return *files;
}

// "dir/trell.xfer.so" -> "trell.xfer"
std::string module_name(const char* sofile) {
    const char* base = strrchr(sofile, '/');
    std::string name = base ? base + 1 : sofile;
    const std::string suffix = ".so";
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.resize(name.size() - suffix.size());
    return name;
}

long run_main(const std::string& name, int (*mainfn)(void)) {
    std::string previous = loading_name();
    loading_name() = name;
    int rc = mainfn();
    loading_name() = previous;
    return rc;
}

}  // namespace

namespace norv_rt {

const std::string& loading_module_name() {
    return loading_name();
}

}  // namespace norv_rt

// Opens the module once (a second call for the same file does nothing and
// returns 0) and calls its main. Non-zero, with the dlerror text posted on
// the console, when it cannot be opened or has no main; main's own non-zero
// result is returned as it is. The module stays loaded for the process.
long norv_load_module(const char* sofile) EXPORT_MAIN_THREAD {
    if (!sofile || !sofile[0])
        return 1;
    char resolved[PATH_MAX];
    std::string key = realpath(sofile, resolved) ? resolved : sofile;
    if (loaded_files().count(key))
        return 0;
    dlerror();
    void* handle = dlopen(sofile, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        console_printf(nullptr, true, "cannot load %s: %s", sofile, err ? err : "unknown error");
        return 1;
    }
    void* entry = dlsym(handle, "main");
    if (!entry) {
        const char* err = dlerror();
        console_printf(nullptr, true, "cannot load %s: no main: %s", sofile, err ? err : "not found");
        dlclose(handle);
        return 1;
    }
    loaded_files().insert(key);
    return run_main(module_name(sofile), reinterpret_cast<int (*)(void)>(entry));
} EXPORT_END(norv_load_module, 1)

long norv_register_module(const char* name, int (*mainfn)(void)) EXPORT_MAIN_THREAD {
    if (!name || !name[0] || !mainfn)
        return 1;
    return run_main(name, mainfn);
} EXPORT_END(norv_register_module, 1)
