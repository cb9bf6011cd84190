// The file catalogue: the data sizes of a file named by a file reference.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "objects/core.h"
#include "export_boundary.h"

enum { kParamErr = -50, kIOErr = -36, kFileNotFoundErr = -43, kPermissionErr = -54 };

// Runs a stat of the file; 0 on success, -43 when it does not exist, -54
// when it may not be looked at, -50 for a bad reference, -36 otherwise.
OSErr FSGetCatalogInfo(const FSRef* ref, FSCatalogInfoBitmap which, FSCatalogInfo* info, HFSUniStr255*, FSSpec*,
                       FSRef*) EXPORT_MAIN_THREAD {
    if (!ref || !memchr(ref->path, '\0', kFSRefPathMax)) return kParamErr;
    struct stat st;
    if (stat(ref->path, &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return kFileNotFoundErr;
        if (errno == EACCES) return kPermissionErr;
        return kIOErr;
    }
    if (info && (which & kFSCatInfoDataSizes)) {
        info->dataLogicalSize = static_cast<uint64_t>(st.st_size);
        info->dataPhysicalSize = static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return 0;
} EXPORT_END(FSGetCatalogInfo, kIOErr)
