// The data sinks of a download, one entry per kind of destination: the
// local file, and the text buffer of a download into the matrix, checked
// against the matrix's bounds as each chunk arrives. At the success ending
// the destination is completed (the file takes its name, the text becomes
// the matrix); at any other it is dropped.
#include <string.h>

#include "download_internal.h"
#include "notices.h"

enum { kCR = 13, kLF = 10 };

// Follows the lines of a chunk of text for the matrix: CR ends a line, and
// when converting so do LF and a CR LF pair.
static void follow_lines(xfer_info* info, const char* data, long count, bool convert) {
    const char* p = data;
    const char* end = data + count;
    while (p < end) {
        if (info->text_after_cr && convert && *p == kLF) {  // the second half of a CR LF pair
            info->text_after_cr = 0;
            p++;
            continue;
        }
        const char* cr = (const char*)memchr(p, kCR, (size_t)(end - p));
        const char* brk = cr;
        if (convert) {
            const char* lf = (const char*)memchr(p, kLF, (size_t)((cr ? cr : end) - p));
            if (lf)
                brk = lf;
        }
        if (!brk) {
            info->text_line += end - p;
            info->text_after_cr = 0;
            return;
        }
        info->text_line += brk - p;
        if (info->text_line > info->text_longest)
            info->text_longest = info->text_line;
        info->text_lines++;
        info->text_line = 0;
        info->text_after_cr = *brk == kCR;
        p = brk + 1;
    }
}

// Whether count more bytes of text keep the download into the matrix within
// its bounds; posts why not.
static bool matrix_text_fits(norv_trell_xfer* x, xfer_info* info, const void* data, long count, long old) {
    if (count > kMatrixTextMax - old) {
        norv_trell_xfer_error(x, "trell.xfer: download too large for the matrix: more than %ld bytes of text from %s",
                           (long)kMatrixTextMax, x->url_dl->s_name);
        norv_trell_xfer_notice(x, "download it into a file instead (download URL FILE); the matrix keeps its text");
        return false;
    }
    follow_lines(info, (const char*)data, count, x->convert != 0);
    int64_t rows = info->text_lines + (info->text_line > 0 ? 1 : 0);
    int64_t width = info->text_line > info->text_longest ? info->text_line : info->text_longest;
    int64_t row_bytes = (width + NORV_MATRIX_ROW_ALIGN - 1) / NORV_MATRIX_ROW_ALIGN * NORV_MATRIX_ROW_ALIGN;
    if (row_bytes != 0 && rows > kMatrixCellsMax / row_bytes) {
        norv_trell_xfer_error(x,
                           "trell.xfer: download too large for the matrix: %lld lines up to %lld bytes long "
                           "would need more than %ld bytes of matrix, from %s",
                           (long long)rows, (long long)width, (long)kMatrixCellsMax, x->url_dl->s_name);
        norv_trell_xfer_notice(x, "download it into a file instead (download URL FILE); the matrix keeps its text");
        return false;
    }
    return true;
}

static bool file_store(norv_trell_xfer* x, const void* data, long count) {
    long written = count;
    short err = sysfile_write(x->local_file, &written, data);
    if (err != 0) {
        norv_trell_xfer_error(x, "trell.xfer: error %ld writing download data. aborting", (long)err);
        norv_trell_xfer_notice(x, "cannot write %s: %s", x->target->s_name, strerror(err));
        return false;
    }
    return true;
}

static int64_t file_stored(norv_trell_xfer* x) {
    long pos = 0;
    sysfile_getpos(x->local_file, &pos);
    return pos;
}

static void file_restart(norv_trell_xfer* x) {
    sysfile_seteof(x->local_file, 0);
    sysfile_setpos(x->local_file, NORV_SYSFILE_FROMSTART, 0);
}

// Ends the local file at the last byte written and gives it its final name
// in one step (with its time and ETag first; a NAME.part drops its notes). False when the file could not
// be finished: the error has been posted and the file is gone.
static bool file_complete(norv_trell_xfer* x) {
    char name[kXferTextMax] = "";
    short folder = 0;
    long pos = 0;
    path_infoforopensysfile(x->local_file, name, &folder);
    sysfile_getpos(x->local_file, &pos);
    sysfile_seteof(x->local_file, pos);
    norv_trell_xfer_apply_filetime(x);
    norv_trell_xfer_remember_validators(x);
    norv_trell_xfer_remember_checksum(x);
    norv_trell_xfer_settle_partial(x);
    short err = sysfile_commit(x->local_file);
    x->local_file = 0;
    norv_trell_xfer_partial_committed(x, name, folder);
    if (err != 0) {
        norv_trell_xfer_error(x, "trell.xfer: error %d replacing local file %s", (int)err, name);
        norv_trell_xfer_notice(x, "cannot save %s: %s", x->target->s_name, strerror(err));
        return false;
    }
    return true;
}

// Closing the private file removes it: it never had a name of its own, so
// an older file of the final name, or a file another object has put there
// meanwhile, stays as it is.
static void file_discard(norv_trell_xfer* x) {
    sysfile_close(x->local_file);
    x->local_file = 0;
}

// The file of a download that asked whether the resource changed, not yet
// made: it is made at the first data, or at the end of a body without any,
// and then is the local file of kXferFileSink. An unchanged resource (304)
// never makes one.
static bool later_open(norv_trell_xfer* x) {
    xfer_info* info = x->info;
    if (info == nullptr || !norv_trell_xfer_create_local_file(x, info->later_name, info->later_folder))
        return false;
    x->sink = &kXferFileSink;
    return true;
}

static bool later_store(norv_trell_xfer* x, const void* data, long count) {
    return later_open(x) && file_store(x, data, count);
}

static int64_t later_stored(norv_trell_xfer*) {
    return 0;
}

static void later_restart(norv_trell_xfer*) {}

static bool later_complete(norv_trell_xfer* x) {
    if (!later_open(x))
        return false;
    x->sink = nullptr;  // completed below, as the dispatch does for every sink
    return file_complete(x);
}

static void later_discard(norv_trell_xfer*) {}

static bool matrix_store(norv_trell_xfer* x, const void* data, long count) {
    if (x->dlbuffer == nullptr)
        x->dlbuffer = trell_handle_new(0);
    if (count == 0)
        return true;
    if (x->dlbuffer == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: unable to allocate buffer");
        return false;
    }
    long old = trell_handle_size_get(x->dlbuffer);
    if (x->info != nullptr && !matrix_text_fits(x, x->info, data, count, old))
        return false;
    if (trell_handle_size_set(x->dlbuffer, old + count) != 0) {
        norv_trell_xfer_error(x, "trell.xfer: unable to allocate buffer");
        return false;
    }
    trell_handle_lock(x->dlbuffer, 1);
    trell_copy_bytes(*x->dlbuffer + old, data, count);
    trell_handle_lock(x->dlbuffer, 0);
    return true;
}

static int64_t matrix_stored(norv_trell_xfer* x) {
    return x->dlbuffer != nullptr ? trell_handle_size_get(x->dlbuffer) : 0;
}

static void matrix_restart(norv_trell_xfer* x) {
    if (x->info != nullptr) {
        x->info->text_lines = 0;
        x->info->text_longest = 0;
        x->info->text_line = 0;
        x->info->text_after_cr = 0;
    }
    if (x->dlbuffer != nullptr)
        trell_handle_size_set(x->dlbuffer, 0);
}

// Puts the downloaded text into the output matrix, one line per row.
static bool matrix_complete(norv_trell_xfer* x) {
    // An empty text gives one empty row, sent out like any other.
    if (x->dlbuffer == nullptr)
        x->dlbuffer = trell_handle_new(0);
    if (x->dlbuffer == nullptr)
        return true;

    trell_handle_lock(x->dlbuffer, 1);
    if (x->convert)
        norv_trell_xfer_convert_breaks(x);
    void* mop = norv_trell_obex_adornment_get(x, _trell_sym_trell_mop);
    void* inner = norv_trell_obex_trellob_get(x);
    trell_attr_setlong(inner, gensym("dlbuffer"), (long)x->dlbuffer);
    trell_attr_setlong(inner, gensym("dlsize"), trell_handle_size_get(x->dlbuffer));
    void* outputs = trell_object_method(mop, _trell_sym_getoutputlist);
    void* inputs = trell_object_method(mop, _trell_sym_getinputlist);
    trell_object_method(inner, gensym("matrix_adapt"), inputs, outputs);
    trell_handle_lock(x->dlbuffer, 0);
    x->matrix_ready = 1;
    return true;
}

// The text stays in the buffer until the completion empties it.
static void matrix_discard(norv_trell_xfer*) {}

const xfer_sink kXferFileSink = {file_store, file_stored, file_restart, file_complete, file_discard,
                                 "nothing was replaced"};
// A NAME.part (keeppartial, download_partial.cpp) is written and completed
// as any local file, but a download that fails keeps its bytes there.
const xfer_sink kXferPartialSink = {file_store, file_stored, file_restart, file_complete,
                                    norv_trell_xfer_close_partial, "nothing was replaced"};
const xfer_sink kXferLaterFileSink = {later_store, later_stored, later_restart, later_complete, later_discard,
                                      "nothing was replaced"};
const xfer_sink kXferMatrixSink = {matrix_store, matrix_stored, matrix_restart, matrix_complete, matrix_discard,
                                   "the matrix keeps its text"};

// The dispatch of the steps above; a download without a destination (none
// opened yet, or already completed or dropped) stores and holds nothing.
bool norv_trell_xfer_store_data(norv_trell_xfer* x, const void* data, long count) {
    return x->sink == nullptr || x->sink->store(x, data, count);
}

int64_t norv_trell_xfer_stored_bytes(norv_trell_xfer* x) {
    return x->sink != nullptr ? x->sink->stored(x) : 0;
}

void norv_trell_xfer_restart_destination(norv_trell_xfer* x) {
    if (x->sink != nullptr)
        x->sink->restart(x);
}

void norv_trell_xfer_discard_destination(norv_trell_xfer* x) {
    const xfer_sink* sink = x->sink;
    x->sink = nullptr;
    if (sink != nullptr)
        sink->discard(x);
}

bool norv_trell_xfer_deliver_data(norv_trell_xfer* x, xfer_info* info, long n) {
    norv_trell_xfer_note_partial(x, info);
    if (!norv_trell_xfer_store_data(x, info->buffer, n))
        return false;
    info->data_arrived = 1;
    info->data_this_attempt = 1;
    return true;
}

bool norv_trell_xfer_complete_destination(norv_trell_xfer* x) {
    if (x->sink == nullptr)
        return true;
    if (x->info != nullptr && norv_trell_xfer_keep_unchanged(x, x->info))
        return true;
    if (x->info != nullptr && !norv_trell_xfer_verify_download(x, x->info))
        return false;
    const xfer_sink* sink = x->sink;
    x->sink = nullptr;
    return sink->complete(x);
}
