// Downloads kept partial (keeppartial): the data of an HTTP or FTP download
// to disk goes into NAME.part beside the destination as it arrives, so that
// a download that fails, is aborted or dies with the host leaves its bytes
// there, and the next download of the same URL to the same name goes on
// from them (HTTP Range with If-Range, FTP REST). The .part takes the final
// name in one step once the download has succeeded and its data is checked.
//
// A .part is this object's only when its notes say so: the URL (password
// masked), the validator If-Range needs (a strong ETag, else Last-Modified;
// for FTP the file's MDTM time) and the resource's size, kept in the
// extended attributes user.trell.url, user.trell.validator and
// user.trell.size, or in NAME.part.meta where the file system keeps no
// attributes. Anything else at NAME.part (a link, a
// folder, another user's file, a file without notes: another program's
// partial download) is left as it is, and the download runs as without
// keeppartial.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "download_internal.h"
#include "notices.h"

namespace {

const char kUrlNote[] = "user.trell.url";
const char kValidatorNote[] = "user.trell.validator";
const char kSizeNote[] = "user.trell.size";
const char kMetaHead[] = "trell.xfer partial";
const long kMetaMax = 8192;

// What the notes of a .part say.
struct partial_notes {
    std::string url;
    std::string validator;
    int64_t size = 0;
};

bool is_resumable_kind(const xfer_info* info) {
    return info->source == norv_trell_xfer_source_of(kSourceHTTP) ||
           info->source == norv_trell_xfer_source_of(kSourceHTTPS) ||
           info->source == norv_trell_xfer_source_of(kSourceFTP);
}

bool is_http(const xfer_info* info) {
    return info->source != norv_trell_xfer_source_of(kSourceFTP);
}

// The FTP file's time the stream learnt (MDTM), seconds since 1970; 0 when
// it has none.
double ftp_modified(const xfer_info* info) {
    if (is_http(info) || !info->read_stream)
        return 0;
    cf_ref<CFDateRef> date(
        (CFDateRef)CFReadStreamCopyProperty(info->read_stream.get(), kCFStreamPropertyResourceModDate));
    if (!date || CFGetTypeID(date.get()) != CFDateGetTypeID())
        return 0;
    return CFDateGetAbsoluteTime(date.get()) + (double)kCFAbsoluteTimeIntervalSince1970;
}

// The URL as the notes keep it: its password masked.
std::string noted_url(norv_trell_xfer* x) {
    char url[kXferTextMax];
    snprintf(url, sizeof url, "%s", x->url_dl->s_name);
    norv_trell_xfer_hide_password(url);
    return url;
}

bool no_attributes(short err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// Reads one attribute; false when the file has none of that name.
bool read_note(norv_filehandle f, const char* attr, std::string* value, short* err) {
    char text[kMetaMax];
    long size = (long)sizeof text;
    *err = sysfile_getxattr(f, attr, text, &size);
    if (*err != 0)
        return false;
    value->assign(text, (size_t)size);
    return true;
}

// NAME.part.meta of a .part, named after its final name.
std::string meta_name(const char* final_name) {
    return std::string(final_name) + ".part.meta";
}

bool parse_meta(const std::string& text, partial_notes* notes) {
    size_t at = 0;
    bool headed = false;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            return false;  // cut short: not a whole note
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!headed) {
            if (line != kMetaHead)
                return false;
            headed = true;
        } else if (line.compare(0, 4, "url ") == 0) {
            notes->url = line.substr(4);
        } else if (line.compare(0, 10, "validator ") == 0) {
            notes->validator = line.substr(10);
        } else if (line.compare(0, 5, "size ") == 0) {
            notes->size = strtoll(line.c_str() + 5, nullptr, 10);
        }
    }
    return headed;
}

// The notes of NAME.part.meta, when it is a file of ours; *present: whether
// anything of ours is there.
bool read_meta(const char* final_name, short folder, partial_notes* notes, bool* present) {
    *present = false;
    norv_filehandle f = nullptr;
    long long size = 0;
    std::string name = meta_name(final_name);
    if (path_opensysfile_partial(name.c_str(), folder, "", 0, &f, &size) != 0)
        return false;
    char text[kMetaMax];
    long count = size < kMetaMax ? (long)size : kMetaMax;
    sysfile_setpos(f, NORV_SYSFILE_FROMSTART, 0);
    short err = sysfile_read(f, &count, text);
    sysfile_close(f);
    if (err != 0)
        return false;
    *present = parse_meta(std::string(text, (size_t)count), notes);
    return *present;
}

// Writes the notes into NAME.part.meta (made when missing); false when it
// cannot be written.
bool write_meta(const char* final_name, short folder, const partial_notes& notes) {
    norv_filehandle f = nullptr;
    long long size = 0;
    std::string name = meta_name(final_name);
    if (path_opensysfile_partial(name.c_str(), folder, "", NORV_PARTIAL_CREATE, &f, &size) != 0)
        return false;
    std::string text = std::string(kMetaHead) + "\nurl " + notes.url + "\nvalidator " + notes.validator +
                       "\nsize " + std::to_string((long long)notes.size) + "\n";
    long count = (long)text.size();
    bool ok = sysfile_seteof(f, 0) == 0 && sysfile_setpos(f, NORV_SYSFILE_FROMSTART, 0) == 0 &&
              sysfile_write(f, &count, text.data()) == 0;
    sysfile_close(f);
    return ok;
}

void remove_meta(const char* final_name, short folder) {
    norv_filehandle f = nullptr;
    long long size = 0;
    std::string name = meta_name(final_name);
    if (path_opensysfile_partial(name.c_str(), folder, "", 0, &f, &size) == 0)
        sysfile_discard(f);
}

// Writes the notes of the open .part f; *meta says where they go, and
// turns true when the file system keeps no attributes. False when they
// could not be kept anywhere.
bool write_notes(norv_filehandle f, const partial_notes& notes, char* meta) {
    if (!*meta) {
        std::string size = std::to_string((long long)notes.size);
        short err = sysfile_setxattr(f, kUrlNote, notes.url.data(), (long)notes.url.size());
        if (err == 0)
            err = notes.validator.empty() ? sysfile_removexattr(f, kValidatorNote)
                                          : sysfile_setxattr(f, kValidatorNote, notes.validator.data(),
                                                             (long)notes.validator.size());
        if (err == 0)
            err = sysfile_setxattr(f, kSizeNote, size.data(), (long)size.size());
        if (err == 0)
            return true;
        if (!no_attributes(err))
            return false;
        *meta = 1;
    }
    char final_name[kXferTextMax] = "";
    short folder = 0;
    path_infoforopensysfile(f, final_name, &folder);
    return write_meta(final_name, folder, notes);
}

// The notes of the open .part f, when it is ours; *meta: they were in
// NAME.part.meta.
bool read_notes(norv_filehandle f, const char* final_name, short folder, partial_notes* notes, char* meta) {
    short err = 0;
    if (read_note(f, kUrlNote, &notes->url, &err)) {
        std::string size;
        read_note(f, kValidatorNote, &notes->validator, &err);
        if (read_note(f, kSizeNote, &size, &err))
            notes->size = strtoll(size.c_str(), nullptr, 10);
        *meta = 0;
        return true;
    }
    if (!no_attributes(err))
        return false;
    bool present = false;
    *meta = 1;
    return read_meta(final_name, folder, notes, &present);
}

const char* refusal(short err) {
    switch (err) {
    case ELOOP:
        return "a link";
    case EISDIR:
        return "a folder";
    case EINVAL:
        return "not a regular file";
    case EPERM:
    case EACCES:
        return "another user's file, or a file with other names";
    default:
        return strerror(err);
    }
}

// Adds the bytes of the .part to the download's digest, from its start;
// false when their read cannot start. The digest's own thread reads them
// while the host goes on (the first stream's data waits for it); a read
// that fails later fails the checksum, saying why.
bool hash_partial(norv_trell_xfer* x, xfer_info* info, norv_filehandle f, int64_t size) {
    if (x->checksum_kind == 0)
        return true;
    if (!info->digest)
        info->digest.reset(CFDigestCreate(kCFAllocatorDefault, x->checksum_kind));
    if (!info->digest)
        return false;
    CFDigestReset(info->digest.get());
    int fd = -1;
    return sysfile_getdescriptor(f, &fd) == 0 && CFDigestUpdateFromFile(info->digest.get(), fd, 0, size);
}

// Empties the .part for a download from byte 0.
void empty_partial(norv_filehandle f) {
    sysfile_seteof(f, 0);
    sysfile_setpos(f, NORV_SYSFILE_FROMSTART, 0);
}

// Whether the .part's bytes can be gone on from: some bytes, fewer than
// the resource has, and what the protocol needs to tell that the rest
// belongs to them.
bool can_resume(norv_trell_xfer* x, const xfer_info* info, const partial_notes& notes, int64_t size) {
    // The answer to a request with a body is that request's alone.
    if (size <= 0 || (notes.size > 0 && size >= notes.size) || info->has_body)
        return false;
    if (is_http(info))
        return !notes.validator.empty() && !x->compressed;
    return notes.size > 0;
}

}  // namespace

void norv_trell_xfer_prepare_partial(norv_trell_xfer* x, xfer_info* info, CFURLRef url, norv_symbol* destination) {
    if (!x->keeppartial || destination == ps_matrix || !is_resumable_kind(info))
        return;
    char name[kXferTextMax] = "";
    short folder = norv_trell_xfer_destination_name(x, url, destination, name);
    if (name[0] == 0 || strlen(name) + sizeof ".part.meta" > kXferTextMax)
        return;  // the destination's own checks report it
    std::string part = std::string(name) + ".part";
    char shown[kXferTextMax] = "";
    path_topathname(folder, part.c_str(), shown);

    norv_filehandle f = nullptr;
    long long size = 0;
    short err = path_opensysfile_partial(part.c_str(), folder, name, NORV_PARTIAL_CREATE, &f, &size);
    if (err != 0) {
        trell_object_post(x, "trell.xfer: %s is %s: left as it is; downloading without resuming", shown,
                          refusal(err));
        return;
    }
    partial_notes notes;
    char meta = 0;
    bool ours = size == 0 || read_notes(f, name, folder, &notes, &meta);
    if (!ours) {
        sysfile_close(f);
        trell_object_post(x, "trell.xfer: %s is no partial download of trell.xfer: left as it is; downloading "
                             "without resuming",
                          shown);
        return;
    }
    std::string wanted = noted_url(x);
    bool same = notes.url == wanted;
    if (same && can_resume(x, info, notes, size) && hash_partial(x, info, f, size)) {
        info->resume_from = size;
        info->resource_size = notes.size;
        info->data_arrived = 1;
        if (!notes.validator.empty() && is_http(info))
            info->validator.reset(
                CFStringCreateWithCString(kCFAllocatorDefault, notes.validator.c_str(), kCFStringEncodingUTF8));
        else if (!notes.validator.empty())
            info->partial_modified = strtod(notes.validator.c_str(), nullptr);
        norv_trell_xfer_ask_from(info, size);
        trell_object_post(x, "trell.xfer: resuming %s at byte %lld", shown, size);
    } else {
        if (size > 0)
            trell_object_post(x, "trell.xfer: %s %s; starting over from byte 0", shown,
                              same ? "cannot be resumed" : "holds part of another URL");
        empty_partial(f);
        notes = partial_notes();
        notes.url = wanted;
        if (!write_notes(f, notes, &meta)) {
            sysfile_discard(f);
            trell_object_post(x, "trell.xfer: %s cannot keep its notes; downloading without resuming", shown);
            return;
        }
    }
    info->partial = f;
    info->partial_meta = meta;
}

bool norv_trell_xfer_take_partial(norv_trell_xfer* x, xfer_info* info) {
    if (info == nullptr || info->partial == nullptr)
        return false;
    x->local_file = info->partial;
    x->partial_meta = info->partial_meta;
    x->local_is_partial = 1;
    info->partial = nullptr;
    return true;
}

void norv_trell_xfer_note_partial(norv_trell_xfer* x, xfer_info* info) {
    if (!x->local_is_partial || x->local_file == 0 || info->partial_noted)
        return;
    info->partial_noted = 1;
    partial_notes notes;
    notes.url = noted_url(x);
    if (info->validator) {
        const char* text = CFStringGetCStringPtr(info->validator.get(), kCFStringEncodingUTF8);
        notes.validator = text != nullptr ? text : "";
    }
    double modified = ftp_modified(info);
    if (modified > 0) {
        char when[32];
        snprintf(when, sizeof when, "%.0f", modified);
        notes.validator = when;
        info->partial_modified = modified;
    }
    notes.size = info->resource_size > 0 ? info->resource_size : 0;
    write_notes(x->local_file, notes, &x->partial_meta);
}

void norv_trell_xfer_settle_partial(norv_trell_xfer* x) {
    if (!x->local_is_partial || x->local_file == 0)
        return;
    sysfile_removexattr(x->local_file, kUrlNote);
    sysfile_removexattr(x->local_file, kValidatorNote);
    sysfile_removexattr(x->local_file, kSizeNote);
}

void norv_trell_xfer_partial_committed(norv_trell_xfer* x, const char* name, short folder) {
    if (!x->local_is_partial)
        return;
    if (x->partial_meta)
        remove_meta(name, folder);
    x->local_is_partial = 0;
    x->partial_meta = 0;
}

void norv_trell_xfer_close_partial(norv_trell_xfer* x) {
    char name[kXferTextMax] = "";
    short folder = 0;
    path_infoforopensysfile(x->local_file, name, &folder);
    // Bytes that are wrong (a digest that does not match) or none at all
    // are worth nothing to a later download.
    long pos = 0;
    sysfile_getpos(x->local_file, &pos);
    if (pos == 0 || x->last_error == kCFStreamErrorDataDigestMismatch) {
        sysfile_discard(x->local_file);
        if (x->partial_meta)
            remove_meta(name, folder);
    } else {
        sysfile_close(x->local_file);
    }
    x->local_file = 0;
    x->local_is_partial = 0;
    x->partial_meta = 0;
}

bool norv_trell_xfer_partial_changed(const xfer_info* info) {
    double now = info->partial_modified > 0 ? ftp_modified(info) : 0;
    return now > 0 && now != info->partial_modified;
}
