// A file system reference: the one plain type that the host runtime and the
// stream framework both speak, so that a file found by the host can be opened
// by a stream. Header-only; neither library depends on the other through it.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum { kFSRefPathMax = 4096 };

// An absolute, NUL-terminated path of an existing file or folder.
typedef struct FSRef {
    char path[kFSRefPathMax];
} FSRef;

#ifdef __cplusplus
}
#endif
