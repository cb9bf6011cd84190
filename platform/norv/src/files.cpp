// Open files of the host: created (plain, new, private, or a partial file
// kept between downloads), written, read, positioned, given a time or
// extended attributes, then closed, discarded or committed to their name.
// Names and folders are checked as paths.cpp checks them. Results are 0 or
// an errno value.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "files.h"
#include "runtime.h"
#include "export_boundary.h"

using namespace norv_rt;

namespace {

bool g_unnamed_files = true;  // norv_set_unnamed_files

// Opens name in folder path for writing with the given extra open flags;
// a new file gets mode 0666 less the umask.
short open_sysfile(const char* name, short path, int flags, norv_filehandle* ref) {
    std::string full;
    if (!ref || !file_path(path, name, false, &full))
        return EINVAL;
    std::string leaf(name);  // made first: nothing below can fail for memory but the record
    int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0666);
    if (fd < 0)
        return (short)(errno ? errno : EIO);
    norv_file* f = new (std::nothrow) norv_file{fd, path, std::move(leaf), false, std::string(), 0, 0, std::string()};
    if (!f) {
        close(fd);
        return ENOMEM;
    }
    *ref = f;
    return 0;
}

// A hidden name in folder that nobody can guess: ".trell.xfer-" and 16 hex
// digits of the system's random source (the clock and a counter when that
// is unavailable).
std::string unguessable_path(const std::string& folder) {
    static unsigned long counter = 0;
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != (ssize_t)sizeof bits) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        bits = ((uint64_t)now.tv_nsec << 20) ^ (uint64_t)now.tv_sec ^ ((uint64_t)getpid() << 40) ^ ++counter;
    }
    char leaf[40];
    snprintf(leaf, sizeof leaf, ".trell.xfer-%016llx", (unsigned long long)bits);
    return path_join(folder, leaf);
}

constexpr int kNameAttempts = 16;  // clashes of unguessable names are retried this often

// True when path still names the very file open on fd, so that removing it
// by name cannot remove a file someone else put there.
bool names_open_file(const std::string& path, int fd) {
    struct stat by_name, by_fd;
    return lstat(path.c_str(), &by_name) == 0 && fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
           by_name.st_ino == by_fd.st_ino;
}

// Gives the unnamed file open on fd the name path; EEXIST when path exists.
int link_unnamed(int fd, const std::string& path) {
    char proc[64];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    int e = errno;
    // Without /proc the descriptor itself can be linked (where allowed).
    if (e == ENOENT && access("/proc/self/fd", F_OK) != 0)
        return linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    return e;
}

// Puts the private file f in place under full: a new name takes it in one
// link; an existing one is replaced by a rename from a hidden name of its
// own. 0 or the errno; on failure nothing new is left under any name.
int place_private(norv_file* f, const std::string& full) {
    const std::string& folder = *folder_of(f->folder);
    if (!f->temp.empty()) {
        if (rename(f->temp.c_str(), full.c_str()) == 0)
            return 0;
        return errno;
    }
    int e = link_unnamed(f->fd, full);
    if (e != EEXIST)
        return e;
    std::string temp;
    for (int i = 0; i < kNameAttempts && e == EEXIST; i++) {
        temp = unguessable_path(folder);
        e = link_unnamed(f->fd, temp);
    }
    if (e != 0)
        return e;
    if (rename(temp.c_str(), full.c_str()) == 0)
        return 0;
    e = errno;
    if (names_open_file(temp, f->fd))
        unlink(temp.c_str());
    return e;
}

// Closes f's descriptor; a named private file that was not put in place is
// removed, only while its name still holds this very file.
int close_file(norv_file* f) {
    if (f->is_private && !f->temp.empty() && names_open_file(f->temp, f->fd))
        unlink(f->temp.c_str());
    int rc = close(f->fd);
    f->fd = -1;
    return rc == 0 ? 0 : errno;
}

// The full path of a partial file's own name.
std::string partial_path(const norv_file* f) {
    return path_join(*folder_of(f->folder), f->partial.c_str());
}

// Renames a partial file to its final name, only while its own name still
// holds this very file; then closes it. The handle is freed.
short commit_partial(norv_file* f) {
    int err = 0;
    try {
        std::string from = partial_path(f), to;
        if (!file_path(f->folder, f->name.c_str(), false, &to))
            err = EINVAL;
        else if (!names_open_file(from, f->fd))
            err = ENOENT;  // moved or replaced meanwhile: nothing is renamed
        else if (rename(from.c_str(), to.c_str()) != 0)
            err = errno;
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    int closed = close(f->fd);
    if (err == 0 && closed != 0)
        err = errno;
    delete f;
    return (short)err;
}

// What a partial file's name holds, seen without following a link: 0 for
// a regular file of this user with no other name, else why it is refused.
int refuse_partial(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return ELOOP;
    if (S_ISDIR(st.st_mode))
        return EISDIR;
    if (!S_ISREG(st.st_mode))
        return EINVAL;
    if (st.st_uid != geteuid() || st.st_nlink != 1)
        return EPERM;
    return 0;
}

}  // namespace

short path_opensysfile_partial(const char* name, short path, const char* final_name, long flags, norv_filehandle* ref,
                               long long* size) EXPORT_MAIN_THREAD {
    std::string full;
    if (!ref || !size || !file_path(path, name, false, &full) || !final_name ||
        (final_name[0] != 0 && !valid_file_name(final_name)))
        return EINVAL;
    const std::string& folder = *folder_of(path);
    int dir = open(folder.c_str(), O_DIRECTORY | O_PATH | O_CLOEXEC);
    if (dir < 0)
        return (short)errno;
    int err = 0;
    int fd = -1;
    bool made = false;
    struct stat seen;
    if (fstatat(dir, name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        err = refuse_partial(seen);
        if (err == 0) {
            // O_NONBLOCK | O_NOCTTY: something swapped in after the look is
            // neither waited on nor made the terminal; it is refused below.
            fd = openat(dir, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            err = fd < 0 ? errno : 0;
        }
    } else if (errno == ENOENT && (flags & NORV_PARTIAL_CREATE)) {
        fd = openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        err = fd < 0 ? errno : 0;
        made = true;
    } else {
        err = errno;
    }
    close(dir);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) != 0)
        err = errno;
    else if (fd >= 0 && !made && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino))
        err = EAGAIN;  // the name changed hands between the look and the open
    else if (fd >= 0)
        err = refuse_partial(st);
    if (err == 0 && !made)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    off_t end = err == 0 ? lseek(fd, 0, SEEK_END) : 0;
    if (err == 0 && end < 0)
        err = errno;
    norv_file* f = nullptr;
    if (err == 0) {
        try {
            f = new norv_file{fd, path, final_name, false, std::string(), (long)end, (long)end, name};
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
        }
    }
    if (err != 0) {
        if (fd >= 0) {
            if (made && names_open_file(full, fd))
                unlink(full.c_str());  // only just made by this call
            close(fd);
        }
        return (short)err;
    }
    *ref = f;
    *size = (long long)end;
    return 0;
} EXPORT_END(path_opensysfile_partial, export_boundary::error_number())

// Opens for writing without truncating (callers cut the file with
// sysfile_seteof).
short path_createsysfile(const char* name, short path, long type, norv_filehandle* ref) EXPORT_MAIN_THREAD {
    (void)type;
    return open_sysfile(name, path, 0, ref);
} EXPORT_END(path_createsysfile, export_boundary::error_number())

// Creates the file only when no file of that name exists (EEXIST otherwise).
short path_createsysfile_new(const char* name, short path, long type, norv_filehandle* ref) EXPORT_MAIN_THREAD {
    (void)type;
    return open_sysfile(name, path, O_EXCL, ref);
} EXPORT_END(path_createsysfile_new, export_boundary::error_number())

// An unnamed file (O_TMPFILE) in the folder where the file system has them;
// else a new file under an unguessable hidden name, created exclusively and
// never through a link (O_EXCL | O_NOFOLLOW), retried on a clash.
short path_createsysfile_private(const char* name, short path, long type, norv_filehandle* ref) EXPORT_MAIN_THREAD {
    (void)type;
    std::string full;
    if (!ref || !file_path(path, name, false, &full))
        return EINVAL;
    const std::string& folder = *folder_of(path);
    std::string leaf(name);
    norv_file* f = new (std::nothrow) norv_file{-1, path, std::move(leaf), true, std::string(), 0, 0, std::string()};
    if (!f)
        return ENOMEM;
    int e = 0;
    if (g_unnamed_files) {
        f->fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        e = f->fd < 0 ? errno : 0;
    }
    try {
        for (int i = 0; f->fd < 0 && i < kNameAttempts; i++) {
            f->temp = unguessable_path(folder);
            f->fd = open(f->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            e = f->fd < 0 ? errno : 0;
            if (e != EEXIST)
                break;
        }
    } catch (const std::bad_alloc&) {
        e = ENOMEM;  // before an open: no file was made
    }
    if (f->fd < 0) {
        delete f;
        return (short)(e ? e : EIO);
    }
    *ref = f;
    return 0;
} EXPORT_END(path_createsysfile_private, export_boundary::error_number())

void norv_set_unnamed_files(int allow) EXPORT_MAIN_THREAD {
    g_unnamed_files = allow != 0;
} EXPORT_END(norv_set_unnamed_files)

short path_infoforopensysfile(norv_filehandle ref, char* name, short* path) EXPORT_MAIN_THREAD {
    if (!ref)
        return EINVAL;
    if (name)
        memcpy(name, ref->name.c_str(), ref->name.size() + 1);
    if (path)
        *path = ref->folder;
    return 0;
} EXPORT_END(path_infoforopensysfile, export_boundary::error_number())

// Writes all *count bytes, resuming after partial writes and interruptions.
// On failure *count is what was written and the result is the errno value.
short sysfile_write(norv_filehandle f, long* count, const void* buf) EXPORT_MAIN_THREAD {
    if (!f || !count || *count < 0 || (*count > 0 && !buf))
        return EINVAL;
    const char* p = static_cast<const char*>(buf);
    long left = *count;
    long written = 0;
    while (left > 0) {
        ssize_t n = write(f->fd, p + written, (size_t)left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            *count = written;
            f->written += written;
            f->at += written;
            return (short)err;
        }
        written += n;
        left -= n;
    }
    *count = written;
    f->written += written;
    f->at += written;
    return 0;
} EXPORT_END(sysfile_write, export_boundary::error_number())

// Reads up to *count bytes at the position; *count is what was read (less
// only at the end of the file).
short sysfile_read(norv_filehandle f, long* count, void* buf) EXPORT_MAIN_THREAD {
    if (!f || !count || *count < 0 || (*count > 0 && !buf))
        return EINVAL;
    char* p = static_cast<char*>(buf);
    long got = 0;
    int err = 0;
    while (got < *count) {
        ssize_t n = read(f->fd, p + got, (size_t)(*count - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            err = errno;
        if (n <= 0)
            break;
        got += n;
    }
    *count = got;
    f->at += got;
    return (short)err;
} EXPORT_END(sysfile_read, export_boundary::error_number())

short sysfile_getdescriptor(norv_filehandle f, int* fd) EXPORT_MAIN_THREAD {
    if (!f || !fd)
        return EINVAL;
    *fd = f->fd;
    return 0;
} EXPORT_END(sysfile_getdescriptor, export_boundary::error_number())

short sysfile_getpos(norv_filehandle f, long* pos) EXPORT_MAIN_THREAD {
    if (!f || !pos)
        return EINVAL;
    *pos = f->at;
    return 0;
} EXPORT_END(sysfile_getpos, export_boundary::error_number())

short sysfile_setpos(norv_filehandle f, long mode, long pos) EXPORT_MAIN_THREAD {
    int whence = mode == NORV_SYSFILE_FROMSTART ? SEEK_SET
                 : mode == NORV_SYSFILE_FROMEOF ? SEEK_END
                 : mode == NORV_SYSFILE_FROMMARK ? SEEK_CUR
                                                 : -1;
    if (!f || whence < 0)
        return EINVAL;
    off_t at = lseek(f->fd, (off_t)pos, whence);
    if (at < 0)
        return (short)errno;
    f->at = (long)at;
    return 0;
} EXPORT_END(sysfile_setpos, export_boundary::error_number())

// Sets the file's length; the position stays where it was.
short sysfile_seteof(norv_filehandle f, long pos) EXPORT_MAIN_THREAD {
    if (!f || pos < 0)
        return EINVAL;
    // A private file started empty and is only ever appended to, so it ends
    // where its writes ended; the call would cost a system call per download.
    if (f->is_private && pos == f->written)
        return 0;
    return ftruncate(f->fd, (off_t)pos) == 0 ? 0 : (short)errno;
} EXPORT_END(sysfile_seteof, export_boundary::error_number())

// Removes the file by the name it was opened under, only while that name
// still holds this very file, then closes it.
short sysfile_discard(norv_filehandle f) EXPORT_MAIN_THREAD {
    if (!f)
        return EINVAL;
    std::string path;
    try {
        if (!f->partial.empty())
            path = partial_path(f);
        else if (!f->is_private)
            file_path(f->folder, f->name.c_str(), false, &path);
    } catch (const std::bad_alloc&) {
        path.clear();
    }
    if (!path.empty() && names_open_file(path, f->fd))
        unlink(path.c_str());
    return sysfile_close(f);
} EXPORT_END(sysfile_discard, export_boundary::error_number())

// Frees the handle in every case; non-zero when closing reported an error.
// A private file not yet put in place is removed.
short sysfile_close(norv_filehandle f) EXPORT_MAIN_THREAD {
    if (!f)
        return EINVAL;
    int err = close_file(f);
    delete f;
    return (short)err;
} EXPORT_END(sysfile_close, export_boundary::error_number())

// A named private file is closed first, so that a write the file system
// reports only at the close (NFS) fails the commit; an unnamed one can only
// be linked while open.
short sysfile_commit(norv_filehandle f) EXPORT_MAIN_THREAD {
    if (!f)
        return EINVAL;
    if (!f->partial.empty())
        return commit_partial(f);
    std::string full;
    int err = 0;
    try {
        if (!f->is_private || !file_path(f->folder, f->name.c_str(), false, &full))
            err = EINVAL;
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    if (err != 0) {
        // not put in place: closed below, and removed as by sysfile_close
    } else if (!f->temp.empty()) {
        struct stat st;
        bool known = fstat(f->fd, &st) == 0;
        err = close(f->fd) == 0 ? 0 : errno;
        f->fd = -1;
        if (err == 0)
            err = place_private(f, full);
        struct stat now;
        if (err != 0 && known && lstat(f->temp.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
            now.st_ino == st.st_ino)
            unlink(f->temp.c_str());
    } else {
        try {
            err = place_private(f, full);
        } catch (const std::bad_alloc&) {
            err = ENOMEM;  // only ever before the file was linked anywhere
        }
    }
    if (err != 0 && f->fd >= 0) {
        sysfile_close(f);
        return (short)err;
    }
    if (f->fd >= 0) {
        int closed = close(f->fd);
        if (err == 0 && closed != 0)
            err = errno;
    }
    delete f;
    return (short)err;
} EXPORT_END(sysfile_commit, export_boundary::error_number())
