// Finding the netrc file and deciding whether it may be used: it holds
// passwords, so one that another user could read or change is refused,
// as FTP clients have always refused it.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "objects/core.h"
#include "export_boundary.h"

namespace {

// A NETRC that is set but empty counts as unset, and so does HOME, which then gives way to the
// password database's entry for the effective user. An empty result means no candidate was found.
std::string netrc_path() {
    const char* given = getenv("NETRC");
    if (given != nullptr && *given != '\0') {
        return given;
    }
    const char* home = getenv("HOME");
    if (home == nullptr || *home == '\0') {
        struct passwd* pw = getpwuid(geteuid());
        home = pw != nullptr ? pw->pw_dir : nullptr;
    }
    if (home == nullptr || *home == '\0') {
        return std::string();
    }
    std::string path = home;
    // home is not empty here, so back() is defined; "/" gives "/.netrc" and "/root" gives
    // "/root/.netrc".
    if (path.back() != '/') {
        path += '/';
    }
    return path + ".netrc";
}

}  // namespace

// Returns 0 or an errno value. Once the string is made, later failures leave it in *path, so the
// caller must release it even on an error.
SInt32 CFNetworkCopyNetrcPath(CFStringRef* path) EXPORT_ANY_THREAD {
    if (path == nullptr) {
        return EINVAL;
    }
    *path = nullptr;
    std::string file = netrc_path();
    if (file.empty()) {
        return ENOENT;
    }
    *path = CFStringCreateWithCString(nullptr, file.c_str(), kCFStringEncodingUTF8);
    if (*path == nullptr) {
        return EINVAL;
    }
    // Without O_NONBLOCK, opening a FIFO with no writer would hang before fstat could reject it.
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    struct stat st;
    // Mode 0640 leaves 0040 and gives EACCES; 0600 leaves 0. errno is saved before close can
    // change it.
    int err = fstat(fd, &st) != 0                                        ? errno
              : !S_ISREG(st.st_mode)                                     ? EINVAL
              : st.st_uid != geteuid()                                   ? EPERM
              : (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) ? EACCES
                                                                         : 0;
    close(fd);
    return err;
} EXPORT_END(CFNetworkCopyNetrcPath, ENOMEM)
