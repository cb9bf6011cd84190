// What the parts of the download engine share beyond the record header:
// the source streams, the destination, the data sink and the progress step
// of the stream events (used again by the listing renderer, which hands its
// text over in pieces).
#pragma once

#include "cf_ref.h"
#include "norv_trell_xfer.h"

// What the events of a download do with its kind of source: HTTP (and
// HTTPS), FTP, an FTP listing, a local file. An entry that is null does
// nothing for that kind. Each callback but deliver returns false when the
// event is done with: a new stream took over, or the download has ended.
struct xfer_source {
    // The stream tells the size of an FTP resource.
    bool ftp_size;
    // The first look at a stream's answer, once per stream, before its first
    // data is delivered: the HTTP response, the FTP file's size.
    bool (*answer)(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
    // At the end of the data, before the download succeeds.
    bool (*end_of_data)(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
    // Hands the n new bytes after info->pending in info->buffer to the
    // destination; false when the failure ending is due (posted).
    bool (*deliver)(norv_trell_xfer* x, xfer_info* info, long n);
    // Resuming a broken download (download_resume.cpp): whether the broken
    // stream had begun to answer, and the stream of the next attempt from
    // *offset, which it may set back to 0 (all of it again). Null: the kind
    // is not resumed.
    bool (*answered)(CFReadStreamRef stream);
    bool (*reopen)(norv_trell_xfer* x, xfer_info* info, int64_t* offset);
};

// The entry of a source kind (kSourceHTTP ... kSourceFile); null for none.
const xfer_source* norv_trell_xfer_source_of(int32_t kind);
// The entry of an HTTP upload: the answer's status counts, its body is
// dropped.
const xfer_source* norv_trell_xfer_upload_source();

// The entries' steps, where they live: the HTTP response
// (download_events.cpp), the FTP file's size and the attempts after a break
// (download_resume.cpp), the data into the destination.
bool norv_trell_xfer_accept_http_response(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
// The end of an HTTP or FTP file's data: the answer (HTTP, one without a
// body), then whether the size the server announced (an FTP SIZE, the
// total of a resumed 206) has arrived; data that stopped before it is
// broken and resumes when the retries allow, else fails.
bool norv_trell_xfer_http_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
bool norv_trell_xfer_ftp_end_of_data(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
bool norv_trell_xfer_deliver_data(norv_trell_xfer* x, xfer_info* info, long n);
bool norv_trell_xfer_http_answered(CFReadStreamRef stream);
bool norv_trell_xfer_ftp_answered(CFReadStreamRef stream);
bool norv_trell_xfer_reopen_http(norv_trell_xfer* x, xfer_info* info, int64_t* offset);
bool norv_trell_xfer_reopen_ftp(norv_trell_xfer* x, xfer_info* info, int64_t* offset);

// Makes info's read stream for url and sets its source entry (a folder URL
// of kind ftp becomes a listing) and, for a local file, its size. A URL
// without a scheme makes no stream and gives true: finishing the start then
// fails without a message. False when the stream cannot be made; the error
// has been posted where there is one.
bool norv_trell_xfer_make_source(norv_trell_xfer* x, xfer_info* info, CFURLRef url);
// A read stream for info's request, following redirects up to maxredirs,
// sending its body (info->body_file opened anew), into info->read_stream;
// false (nothing kept) when it cannot be made.
bool norv_trell_xfer_make_http_stream(xfer_info* info);
// The request to url with the object's settings, method and body (the
// local file of an upload: info->body_file, set by the caller), and its
// stream. False when it cannot be made; *refused when a value was refused
// (posted), else nothing has been posted.
bool norv_trell_xfer_make_http_request(norv_trell_xfer* x, xfer_info* info, CFURLRef url, bool upload,
                                       bool* refused);
// The progress step of an HTTP upload: the bytes of the file the stream has
// sent against its size.
void norv_trell_xfer_http_upload_progress(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
// An FTP read stream for url with the object's login and mode, into
// info->read_stream; false when it cannot be made.
bool norv_trell_xfer_make_ftp_stream(norv_trell_xfer* x, xfer_info* info, CFURLRef url);

// Prepares the destination: the output matrix, or the local file named by
// destination (_trell_sym_nothing: after the URL), created in the default
// folder and opened. name (kXferTextMax bytes, empty at entry) receives the
// name, then the file's full path; the sink is set. Gives the target the
// report will name (matrix, or the file's path); null when the file cannot
// be named or created (the error has been posted).
// A download that asks whether the resource changed (ifnewer onto an
// existing file, info's conditional) makes its file only at its first data
// or its end (kXferLaterFileSink).
norv_symbol* norv_trell_xfer_open_destination(norv_trell_xfer* x, CFURLRef url, norv_symbol* destination, char* name,
                                              xfer_info* info = nullptr);
// Creates the private file that becomes name in folder as the local file;
// false when it cannot be made (posted).
bool norv_trell_xfer_create_local_file(norv_trell_xfer* x, const char* name, short folder);
// The name the local file of destination (not the matrix) will have, into
// name (kXferTextMax bytes; "" when none can be made), and its folder.
short norv_trell_xfer_destination_name(norv_trell_xfer* x, CFURLRef url, norv_symbol* destination, char* name);

// Conditional downloads (download_conditional.cpp). With ifnewer and a file
// at the destination: asks the source whether the resource changed since
// that file (HTTP If-Modified-Since and If-None-Match from the ETag kept
// with it; FTP: MDTM and SIZE before RETR). prepare runs once, before the
// source is made; apply gives the first stream of the download the
// questions (from norv_trell_xfer_apply_data_settings).
void norv_trell_xfer_prepare_conditional(norv_trell_xfer* x, xfer_info* info, CFURLRef url,
                                         norv_symbol* destination);
void norv_trell_xfer_apply_conditional(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
// Whether the source said the resource has not changed since the file.
bool norv_trell_xfer_resource_unchanged(xfer_info* info);
// At the success ending: true when the source said the resource has not
// changed; the new file is then dropped, the older one kept as it is, and
// "not modified; kept PATH" posted.
bool norv_trell_xfer_keep_unchanged(norv_trell_xfer* x, xfer_info* info);
// With ifnewer, keeps the response's ETag with the finished local file (the
// extended attribute user.trell.etag), before it takes its name.
void norv_trell_xfer_remember_validators(norv_trell_xfer* x);
// With ifnewer and a checksum, records with the finished local file that
// it matched (user.trell.checksum), after its time is set: a later
// download with the same checksum may then keep it unhashed.
void norv_trell_xfer_remember_checksum(norv_trell_xfer* x);
// Downloads kept partial (download_partial.cpp). With keeppartial, an
// HTTP or FTP download to disk writes into NAME.part beside the
// destination, made ready by prepare before the first stream opens: a
// .part of this object's for the same URL is gone on from (Range with
// If-Range, or REST, on info's stream; its bytes added to the checksum's
// digest first), another of ours is emptied, and anything else at the name
// is left alone with a notice (the download then runs as without
// keeppartial). take makes it the local file (false: there is none).
void norv_trell_xfer_prepare_partial(norv_trell_xfer* x, xfer_info* info, CFURLRef url, norv_symbol* destination);
bool norv_trell_xfer_take_partial(norv_trell_xfer* x, xfer_info* info);
// Keeps the current stream's validator and size in the .part's notes,
// once per stream, before its first data is written.
void norv_trell_xfer_note_partial(norv_trell_xfer* x, xfer_info* info);
// Whether the FTP file of a resumed stream has another time than the one
// the .part's notes give: another file, whatever its size.
bool norv_trell_xfer_partial_changed(const xfer_info* info);
// Before the .part takes the final name: drops its notes; after: its
// NAME.part.meta (name and folder: the final name's).
void norv_trell_xfer_settle_partial(norv_trell_xfer* x);
void norv_trell_xfer_partial_committed(norv_trell_xfer* x, const char* name, short folder);
// A download that did not succeed: the .part keeps its bytes, unless it
// has none or they do not match a digest (then it goes, notes and all).
void norv_trell_xfer_close_partial(norv_trell_xfer* x);

// What a download does with its kind of destination (download_sink.cpp):
// the local file of a download to disk (a NAME.part with keeppartial), or
// the text of a download into the matrix. The object's sink is set when the
// destination opens and cleared when it is completed or dropped; the
// dispatch below does nothing without one.
struct xfer_sink {
    // Appends count bytes; false when they could not be stored (the error
    // has been posted and the failure ending is due). Runs inside a
    // bytes-available event.
    bool (*store)(norv_trell_xfer* x, const void* data, long count);
    // The bytes it holds: the file's position, the length of the text.
    int64_t (*stored)(norv_trell_xfer* x);
    // Empties it for a download that starts over from byte 0.
    void (*restart)(norv_trell_xfer* x);
    // Completes it once the data has been checked: the local file takes its
    // name, the text goes into the output matrix. False when the file could
    // not be finished (posted; the file is gone).
    bool (*complete)(norv_trell_xfer* x);
    // Drops what a download that did not succeed stored. The file goes;
    // the text stays until the completion empties it.
    void (*discard)(norv_trell_xfer* x);
    // What a download whose data fails its check leaves in place, for the
    // cause posted with the error.
    const char* kept;
};
extern const xfer_sink kXferFileSink;
extern const xfer_sink kXferPartialSink;
extern const xfer_sink kXferLaterFileSink;
extern const xfer_sink kXferMatrixSink;

// Through the object's sink: appends count bytes, the bytes it holds, empties
// it to start over, drops it.
bool norv_trell_xfer_store_data(norv_trell_xfer* x, const void* data, long count);
int64_t norv_trell_xfer_stored_bytes(norv_trell_xfer* x);
void norv_trell_xfer_restart_destination(norv_trell_xfer* x);
void norv_trell_xfer_discard_destination(norv_trell_xfer* x);
// Completes the destination of a download that has succeeded: kept as it
// was when the source said the resource has not changed, else the data is
// checked against the checksum and the sink completes. False when the data
// does not match (the error is kept) or the sink could not complete.
bool norv_trell_xfer_complete_destination(norv_trell_xfer* x);

// The progress step of a download: the bytes stored against its size.
void norv_trell_xfer_download_progress(norv_trell_xfer* x, xfer_info* info);

// Resuming broken downloads (download_resume.cpp).
// Asks info's request (HTTP: Range, and If-Range with info's validator) or
// its FTP stream (REST) for the resource from offset on.
void norv_trell_xfer_ask_from(xfer_info* info, int64_t offset);
// At an error event: when the retries allow it and the error is one a new
// attempt can mend, tears the stream down, arms the pause before the next
// attempt and returns true; otherwise false and the failure ending is due.
bool norv_trell_xfer_resume_later(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
// Cuts a pause before the next attempt short (an abort), so that the
// download ends at once.
void norv_trell_xfer_resume_at_once(xfer_info* info);
// A data stream that ended before the size the server had announced (an
// FTP SIZE, the total of a 206): the same as a stream broken off, with
// kCFStreamErrorConnectionLost.
bool norv_trell_xfer_resume_short(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
// The HTTP response of an attempt, status below 400: on a resumed stream
// a 206 for the range asked for goes on, one that contradicts the first
// answer (another ETag or total) starts over from byte 0 on a new stream,
// a 200 starts the destination over, anything else fails; a full answer
// gives the validator and the size for later attempts.
enum resume_verdict {
    kResumeGoOn,       // the stream's data is the download's
    kResumeRestarted,  // the download runs on a new stream from byte 0
    kResumeFail,       // the error has been posted or is in last_error
};
resume_verdict norv_trell_xfer_resume_response(norv_trell_xfer* x, xfer_info* info, CFHTTPMessageRef response,
                                               long status);
// The first data of an FTP stream: notes the file's size, or, on a resumed
// stream of a file whose size has changed, starts over from byte 0 on a new
// stream. False when the callback is done with the event (a new stream, or
// the download has ended).
bool norv_trell_xfer_check_ftp_resource(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
