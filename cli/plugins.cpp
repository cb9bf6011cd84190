/*
 * Finds module files in the given folders and has the runtime load them, with the host told before
 * and after each load. The names loaded so far are kept across folders, which lets an earlier
 * folder's copy take precedence.
 */
#include "plugins.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>

#include "norv.h"

namespace fs = std::filesystem;

namespace norv_cli {

int load_plugins(Host& host, const std::vector<std::string>& folders) {
    std::set<std::string> loaded_names;
    int loaded = 0;
    for (const std::string& folder : folders) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            continue;
        std::vector<fs::path> modules;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const fs::path& p = it->path();
            if (p.extension() == ".so" && it->is_regular_file(ec))
                modules.push_back(p);
        }
        // Directory iteration has no set order, so sorting keeps the load order the same from run
        // to run.
        std::sort(modules.begin(), modules.end());
        for (const fs::path& p : modules) {
            std::string name = p.filename().string();
            if (loaded_names.count(name))
                continue;
            host.begin_loading();
            long rc = norv_load_module(p.c_str());
            int posts = host.end_loading();
            if (rc != 0) {
                if (posts == 0)
                    std::fprintf(stderr, "norv: cannot load plug-in %s (its main returned %ld)\n", p.c_str(), rc);
                continue;
            }
            // Recorded only after success, so a same-named file in a later folder still gets its
            // turn when this one fails.
            loaded_names.insert(name);
            loaded++;
        }
    }
    return loaded;
}

}  // namespace norv_cli
