// The host's record of an open file (files.cpp, file_attributes.cpp).
#pragma once

#include <string>

#include "norv.h"

// An open file. A private one (path_createsysfile_private) is written
// under no name another process could open: unnamed (temp empty), or under
// the hidden name temp that it created; it takes name only at sysfile_commit.
struct norv_file {
    int fd;
    short folder;
    std::string name;
    bool is_private = false;
    std::string temp;  // full path of a named private file; "" when unnamed
    long written = 0;  // bytes written so far: a private file's whole length
    long at = 0;       // the position, kept here: a download asks for it per chunk
    // A partial file (path_opensysfile_partial): its own name in the
    // folder, which sysfile_commit renames to name; "" for other files.
    std::string partial;
};
