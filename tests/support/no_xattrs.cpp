// A preloaded stand-in (LD_PRELOAD) for a file system that keeps no
// extended attributes: every attribute call on an open file fails with
// ENOTSUP, so that tests can reach the code for such file systems on any
// machine.
#include <errno.h>
#include <sys/types.h>
#include <sys/xattr.h>

extern "C" {

__attribute__((visibility("default"))) ssize_t fgetxattr(int, const char*, void*, size_t) {
    errno = ENOTSUP;
    return -1;
}

__attribute__((visibility("default"))) int fsetxattr(int, const char*, const void*, size_t, int) {
    errno = ENOTSUP;
    return -1;
}

__attribute__((visibility("default"))) int fremovexattr(int, const char*) {
    errno = ENOTSUP;
    return -1;
}

__attribute__((visibility("default"))) ssize_t flistxattr(int, char*, size_t) {
    errno = ENOTSUP;
    return -1;
}
}
