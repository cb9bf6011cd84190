// What the host tells and sets about a file besides its data: its
// modification time and size, and its extended attributes, by name in a
// folder (checked as paths.cpp checks names) or on an open file
// (files.cpp). Results are 0 or an errno value.
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "files.h"
#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

// The full path and status of the regular file name in folder path, the
// name itself looked at (a link is not followed): 0, EINVAL for a refused
// name or anything but a regular file, or the errno of the look.
short regular_file(short path, const char* name, std::string* full, struct stat* st) {
    if (!file_path(path, name, false, full))
        return EINVAL;
    if (lstat(full->c_str(), st) != 0)
        return (short)errno;
    return S_ISREG(st->st_mode) ? 0 : EINVAL;
}

}  // namespace

short path_getfileinfo(const char* name, short path, double* seconds, long long* size) EXPORT_MAIN_THREAD {
    std::string full;
    struct stat st;
    if (short err = regular_file(path, name, &full, &st))
        return err;
    *seconds = (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    *size = (long long)st.st_size;
    return 0;
} EXPORT_END(path_getfileinfo, export_boundary::error_number())

short sysfile_getinfo(norv_filehandle f, double* seconds, long long* size) EXPORT_MAIN_THREAD {
    struct stat st;
    if (!f || !seconds || !size)
        return EINVAL;
    if (fstat(f->fd, &st) != 0)
        return (short)errno;
    *seconds = (double)st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9;
    *size = (long long)st.st_size;
    return 0;
} EXPORT_END(sysfile_getinfo, export_boundary::error_number())

short sysfile_settime(norv_filehandle f, double seconds) EXPORT_MAIN_THREAD {
    if (!f || !(seconds == seconds))
        return EINVAL;
    struct timespec when;
    when.tv_sec = (time_t)floor(seconds);
    when.tv_nsec = (long)((seconds - floor(seconds)) * 1e9);
    struct timespec both[2] = {when, when};
    return futimens(f->fd, both) == 0 ? 0 : (short)errno;
} EXPORT_END(sysfile_settime, export_boundary::error_number())

short path_getxattr(const char* name, short path, const char* attr, char* value, long* size) EXPORT_MAIN_THREAD {
    if (!size || *size < 0)
        return EINVAL;
    // Nothing is opened: a link planted at the name is not followed (an
    // attribute of the link itself, had it one, is what the l- calls read),
    // a fifo not waited on. A name that changes hands between the two calls
    // gives the attribute of whatever holds it then, which is only read.
    std::string full;
    struct stat st;
    if (short err = regular_file(path, name, &full, &st))
        return err;
    ssize_t n = lgetxattr(full.c_str(), attr, value, (size_t)*size);
    if (n < 0)
        return (short)errno;
    *size = (long)n;
    return 0;
} EXPORT_END(path_getxattr, export_boundary::error_number())

short sysfile_getxattr(norv_filehandle f, const char* attr, char* value, long* size) EXPORT_MAIN_THREAD {
    if (!f || !size || *size < 0)
        return EINVAL;
    ssize_t n = fgetxattr(f->fd, attr, value, (size_t)*size);
    if (n < 0)
        return (short)errno;
    *size = (long)n;
    return 0;
} EXPORT_END(sysfile_getxattr, export_boundary::error_number())

short sysfile_setxattr(norv_filehandle f, const char* attr, const void* value, long size) EXPORT_MAIN_THREAD {
    if (!f || size < 0)
        return EINVAL;
    return fsetxattr(f->fd, attr, value, (size_t)size, 0) == 0 ? 0 : (short)errno;
} EXPORT_END(sysfile_setxattr, export_boundary::error_number())

short sysfile_removexattr(norv_filehandle f, const char* attr) EXPORT_MAIN_THREAD {
    if (!f)
        return EINVAL;
    return fremovexattr(f->fd, attr) == 0 || errno == ENODATA ? 0 : (short)errno;
} EXPORT_END(sysfile_removexattr, export_boundary::error_number())
