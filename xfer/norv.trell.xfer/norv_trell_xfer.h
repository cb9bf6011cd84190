// The trell.xfer wrapper object: its instance record, the per-transfer
// record, and the routines its parts call in one another. Everything here
// runs on the host's main thread.
#pragma once

#include <string>

#include "cf.h"
#include "cf_ref.h"
#include "norv.h"

enum {
    kXferBufferSize = 32768,            // one chunk: every read and write goes through a buffer this size
    kXferTextMax = NORV_MAX_PATH_CHARS, // URL, file-name and path buffers
};

// The events a transfer's stream reports to its callback: all five, since
// the callback reports every status (dl_status, ul_status) and the opening
// is an event it counts progress at.
enum : CFOptionFlags {
    kXferStreamEvents = kCFStreamEventOpenCompleted | kCFStreamEventHasBytesAvailable | kCFStreamEventCanAcceptBytes |
                        kCFStreamEventErrorOccurred | kCFStreamEventEndEncountered,
};

// Bounds of a download into the matrix, checked as the data arrives: the
// text, and the cells of the matrix it makes (lines x longest line, rows
// padded to NORV_MATRIX_ROW_ALIGN bytes as the host lays them out), so that one long line
// among many short ones cannot ask for terabytes.
#define kMatrixTextMax (256L << 20)
#define kMatrixCellsMax (256L << 20)

// Source kinds of a download (their entries: xfer_source).
enum {
    kSourceNone = -1,
    kSourceHTTP = 0,
    kSourceHTTPS = 1,
    kSourceFTP = 2,
    kSourceFTPListing = 3,
    kSourceFile = 4,
};

// Outcome of the transfer that has just ended (status).
enum {
    kStatusNone = 0,
    kStatusSuccess = 1,
    kStatusFailure = 255,
};

// Transfer direction.
enum {
    kDirectionDownload = 0,
    kDirectionUpload = 1,
};

// The phases of a transfer, entered through norv_trell_xfer_enter, which
// alone writes active, info, status and aborted.
enum xfer_phase {
    kPhaseIdle,      // no transfer: active 0, info null, status 0, aborted 0
    kPhaseStarting,  // a download or upload message is handled: status 0, aborted 0
    kPhaseRunning,   // the transfer has started: active 1, info its record
    kPhaseAborting,  // abort while running: aborted 1 (ignored while idle)
    kPhaseEnding,    // torn down: info null, status 1 or 255, until the completion
};

struct norv_trell_xfer;
struct xfer_headers;
struct xfer_source;
struct xfer_sink;

// One running transfer: owns its streams, the HTTP objects of a download,
// the counters of an upload and the data buffer, each reference in a cf_ref.
// Made by norv_trell_xfer_transfer_new and freed only by
// norv_trell_xfer_transfer_free, whose destructor takes every stream off
// its client and run loop before releasing it, so that no event reaches a
// record that is being freed.
// The main thread's buffer of kXferBufferSize bytes for transfers that keep
// nothing in theirs between events (see xfer_info::buffer).
unsigned char* norv_trell_xfer_shared_buffer();

struct xfer_info {
    explicit xfer_info(norv_trell_xfer* x) : owner(x) {}
    ~xfer_info();
    xfer_info(const xfer_info&) = delete;
    xfer_info& operator=(const xfer_info&) = delete;

    // Unhooks, unschedules, closes and releases the current read stream,
    // if any: an attempt that gives way to a new one.
    void close_read_stream();

    // The size a download will reach, 0 while not known: what the source
    // announced; set_expected_size is its one writer.
    int64_t expected_size() const { return expected_size_; }
    void set_expected_size(int64_t size) { expected_size_ = size; }

    norv_trell_xfer* owner;
    // What a download's events do with its kind of source (download_source.cpp).
    const xfer_source* source = nullptr;
    cf_ref<CFReadStreamRef> read_stream;
    cf_ref<CFWriteStreamRef> write_stream;
    cf_ref<CFHTTPMessageRef> request;
    cf_ref<CFHTTPAuthenticationRef> auth;
    cf_ref<CFMutableDictionaryRef> credentials;
    // Upload: the size of the file it sends (0: not known) and the bytes
    // sent so far.
    int64_t upload_size = 0;
    int64_t sent = 0;
    int32_t pending = 0;
    // Upload: the local file is used up and the write stream has been told
    // so; only its End (the server confirmed the file) or Error follows.
    char end_of_data = 0;
    // Download into the matrix: the lines of the text so far, as the matrix
    // will hold them (line ends as the conversion will leave them).
    int64_t text_lines = 0;    // lines ended so far
    int64_t text_longest = 0;  // the longest of them, its line end not counted
    int64_t text_line = 0;     // bytes of the line not yet ended
    char text_after_cr = 0;    // the last byte was a CR: an LF next ends no line when converting
    // Download: the response of the current stream has been looked at
    // (HTTP status, size, challenge; FTP: the size); cleared for every new
    // stream.
    char response_seen = 0;
    // Download resume (download_resume.cpp): the source URL (FTP), the
    // validator of the data so far (HTTP: ETag or Last-Modified, for
    // If-Range), the offset the current stream started at, the size of the
    // whole resource as first learned, the retries used, the attempts in a
    // row that brought no data, whether data has arrived at all and on the
    // current stream, the error that broke the last attempt, and the timer
    // of the pause before the next one.
    cf_ref<CFURLRef> url;
    cf_ref<CFStringRef> validator;
    int64_t resume_from = 0;
    int64_t resource_size = 0;
    long retries_used = 0;
    long empty_attempts = 0;  // attempts in a row that got no further than an earlier one
    int64_t furthest = 0;     // the most bytes the destination held when an attempt ended
    char data_arrived = 0;
    char data_this_attempt = 0;
    int32_t retry_error = 0;
    cf_ref<CFRunLoopTimerRef> retry_timer;
    // Download with a checksum: the digest of the data, which every stream
    // of the download adds to (download_checks.cpp).
    cf_ref<CFDigestRef> digest;
    // Download with ifnewer onto an existing file (download_conditional.cpp):
    // that file's time and size and the ETag kept with it, asked about once
    // (conditional 1 until the first stream has the questions, then 2).
    char conditional = 0;
    double older_time = 0;
    long long older_size = 0;
    cf_ref<CFStringRef> older_etag;
    // The local file not yet made (its name, "" for none, and folder),
    // until the first data shows that the resource changed.
    char later_name[kXferTextMax] = "";
    short later_folder = 0;
    // Download with keeppartial (download_partial.cpp): the NAME.part the
    // data goes into, until the destination takes it; whether its notes are
    // in NAME.part.meta; whether the current stream's answer has been noted
    // in them.
    norv_filehandle partial = nullptr;
    char partial_meta = 0;
    char partial_noted = 0;
    // An FTP file's time (MDTM, seconds since 1970; 0 unknown) as the notes
    // of the .part gone on from give it: another time is another file.
    double partial_modified = 0;
    // What the request sends (request_body.cpp): has_body, a body from the
    // request message's own data or, when body_file is set, streamed from
    // that file, opened again for every stream of the transfer (a
    // challenge answered, a retry), so each one sends it from its start.
    char has_body = 0;
    cf_ref<CFURLRef> body_file;
    // kXferBufferSize bytes for the data of one event. A listing and an FTP
    // upload keep bytes in it from one event to the next, and have one of
    // their own (norv_trell_xfer_own_buffer); every other transfer hands
    // each event's bytes on before the event ends and shares the main
    // thread's one buffer: 2000 downloads at once would otherwise hold
    // 64 MiB that nothing needs.
    unsigned char* buffer = norv_trell_xfer_shared_buffer();
    unsigned char* own_buffer = nullptr;

private:
    int64_t expected_size_ = 0;
};

// A new transfer record for x in the host's memory; null when there is
// none left.
// Gives info a buffer of its own (see xfer_info::buffer); false, with the
// notice, when there is no memory for it.
bool norv_trell_xfer_own_buffer(norv_trell_xfer* x, xfer_info* info);
xfer_info* norv_trell_xfer_transfer_new(norv_trell_xfer* x);
// Releases every handle the record holds, then the record. A null record is
// ignored. The caller sets the object's info to null.
void norv_trell_xfer_transfer_free(xfer_info* info);

// The wrapper's instance record.
struct norv_trell_xfer {
    norv_object ob;
    void* obex;
    norv_symbol* url_ul;
    norv_symbol* url_dl;
    norv_symbol* username;
    norv_symbol* password;
    // The error of the transfer that is ending, 0 for none: written only by
    // norv_trell_xfer_keep_error, posted and cleared by the completion.
    int32_t last_error;
    xfer_info* info;
    norv_symbol* target;
    // The destination of a download (download_sink.cpp): its sink entry, null
    // while none is open; the text of a download into the matrix; the private
    // file of a download to disk, 0 while none is open.
    const xfer_sink* sink;
    norv_handle dlbuffer;
    norv_filehandle local_file;
    short defaultdir;
    char active;
    char convert;
    char percent;
    char dir_list;
    norv_symbol* listcommand;  // how a folder is listed: list, auto or mlsd
    char matrix_ready;
    unsigned char status;
    char passive;
    int32_t direction;
    char aborted;
    char report;
    // The cause of last_error, posted after it by the completion; "" when
    // none was found.
    char last_error_cause[kXferTextMax];
    // The folder of the patch file (0: none), found at creation: uploads
    // take relative paths from there.
    short patch_folder;
    // Request settings and the handling of answers (attributes and the
    // header messages, request_settings.cpp).
    char errorbody;          // an HTTP status of 400 or more is saved as data, with success
    norv_symbol* useragent;  // User-Agent of HTTP requests; "" sends none
    float timeout;           // seconds for connecting and for a stall; 0: the process defaults
    long retries;            // how often a broken download resumes
    xfer_headers* headers;   // fields "header" adds to HTTP requests; null: none
    float httpversion;       // 2: HTTP/2 where an https server offers it; 1.1: HTTP/1.1 only
    char compressed;         // 1: HTTP bodies are asked for compressed and stored decoded
    long ftptls;             // ftp:// TLS: 0 none, 1 when offered, 2 required
    // SFTP: the private key file ("" the default ~/.ssh/id_ed25519 or
    // id_rsa), the known_hosts file ("" ~/.ssh/known_hosts) and a pinned
    // host key, "SHA256:..." ("" none).
    norv_symbol* sshkey;
    norv_symbol* knownhosts;
    norv_symbol* hostkey;
    // The byte counts of the running transfer, or of the last one once it
    // has ended (the read-only attributes transferred and expected): the
    // bytes stored or sent so far, and the size the transfer will reach (0
    // while not known). Written only by the shared steps (transfer_steps.cpp):
    // zero at the start, the size known when the transfer runs, then as each
    // piece of data goes through. They are host longs.
    long bytes_done;
    long bytes_expected;
    // What a download must be and how fast data may move
    // (download_checks.cpp).
    long maxrate;             // bytes per second of every transfer; 0 or less: no limit
    char filetime;            // a download takes the resource's modification time
    char serverdigest;        // a digest the server sends with the data is checked
    norv_symbol* checksum;    // "ALGORITHM:HEX" the downloaded data must match; "" none
    long checksum_kind;       // its CFDigestAlgorithm, 0 for none
    unsigned char checksum_value[64];
    char ifnewer;             // a download onto an existing file asks whether the resource changed
    // The responses a download receives (response_headers.cpp) and what
    // its requests carry across transfers (web_session.cpp).
    char responseheaders;               // each response's header fields are reported
    CFHTTPMessageRef last_response;     // the last final response, for getresponseheader; null none
    char cookies;                       // HTTP requests send and keep cookies in cookie_store
    norv_symbol* cookiejar;             // the jar's file, "" none
    CFHTTPCookieStorageRef cookie_store; // the jar, made by the first request that uses it; null none
    char cookiejar_state;               // the file: not yet read, read (saved after each download), unreadable
    char netrc;                         // logins from the netrc file when username is empty
    char netrc_checked;                 // the file has been looked at for this transfer
    CFStringRef netrc_path;             // and may be used: its path; null none
    // Downloads kept partial (download_partial.cpp).
    char keeppartial;         // a download that does not finish keeps its bytes in NAME.part
    char local_is_partial;    // local_file is a NAME.part, kept when the download fails
    char partial_meta;        // its notes are in NAME.part.meta
    // The method and body of HTTP requests (request_body.cpp).
    norv_symbol* method;       // GET unless set; a body turns GET into POST
    norv_symbol* body;         // text sent as the body; "" none
    norv_symbol* bodyfile;     // a local file sent as the body; "" none
    norv_symbol* contenttype;  // Content-Type of a body; "" the default of its kind
    char bodymatrix;           // a matrix sent in becomes the next request's body
    long maxredirs;            // redirects followed at most; 0 follows none
    norv_handle matrix_body;   // the text of that matrix until a request takes it; null none
};

// Moves the record into phase (info for kPhaseRunning, status for
// kPhaseEnding).
void norv_trell_xfer_enter(norv_trell_xfer* x, xfer_phase phase, xfer_info* info = nullptr,
                           unsigned char status = kStatusNone);

// Class globals and shared symbols (set by main).
extern struct norv_class* norv_trell_xfer_class;
extern norv_symbol* ps_matrix;
extern norv_symbol* ps_upload;
extern norv_symbol* ps_download;
extern norv_symbol* ps_percent;
extern norv_symbol* ps_null;

// Lifecycle.
norv_trell_xfer* norv_trell_xfer_new(norv_symbol* s, long argc, norv_atom* argv);
void norv_trell_xfer_free(norv_trell_xfer* x);
void norv_trell_xfer_abort(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
void norv_trell_xfer_assist(norv_trell_xfer* x, void* box, long kind, long index, char* text);

// Attribute accessors.
long norv_trell_xfer_username(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_password(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_defaultdir_get(norv_trell_xfer* x, void* attr, long* argc, norv_atom** argv);
long norv_trell_xfer_defaultdir_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// Setters of the 0/1 attributes, of timeout and of retries: a value out of
// range or of the wrong type is refused with a notice saying what is
// allowed, and the attribute keeps its value.
long norv_trell_xfer_report_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_convert_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_percent_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_dir_list_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_passive_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_errorbody_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_filetime_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_ifnewer_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_keeppartial_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_serverdigest_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_compressed_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_timeout_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_retries_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_maxredirs_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// list, auto or mlsd; anything else is refused with a notice.
long norv_trell_xfer_listcommand_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_ftptls_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// "SHA256:" and 43 base64 digits, or "" for none; anything else is refused
// with a notice.
long norv_trell_xfer_hostkey_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// "NAME takes TAKES; WORDS ignored" for the atoms from used on, if any.
void norv_trell_xfer_notice_extra_words(norv_trell_xfer* x, const char* what, const char* takes, long used,
                                        long argc, const norv_atom* argv);
// Setters of the read-only byte counts: they refuse every value, with an
// error naming the attribute.
long norv_trell_xfer_transferred_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_expected_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);

// Completion: reports the outcome and returns the record to idle.
void norv_trell_xfer_done(norv_trell_xfer* x);

// The steps every transfer shares, download, listing and upload alike
// (transfer_steps.cpp).
// The first step of a download or upload message: while a transfer runs it
// only posts that the message is ignored (false); otherwise the record
// starts a transfer in direction.
bool norv_trell_xfer_begin(norv_trell_xfer* x, int32_t direction, norv_symbol* s, long argc, norv_atom* argv);
// The last step of a start that succeeded: the transfer runs with info, its
// size known so far counted, and its outcome will be reported with target
// (the file's path, matrix, the upload's folder URL). The one writer of
// target.
void norv_trell_xfer_run(norv_trell_xfer* x, xfer_info* info, norv_symbol* target);
// The first step of each stream event: an abort ends the transfer there
// (false); otherwise, with report on, the stream's status goes out as
// dl_status or ul_status.
bool norv_trell_xfer_event_begins(norv_trell_xfer* x, xfer_info* info, CFStreamStatus status);
// Counts the bytes so far and the size expected (0: not known) and, when
// percent is on and the size is known, sends "percent" with their fraction,
// at most 1: the size is the server's word and may be too small.
void norv_trell_xfer_progress(norv_trell_xfer* x, int64_t done, int64_t expected);
// Ends the running transfer with status: a download that succeeds completes
// its destination first (failing when that fails), one that fails removes
// its partial file; then the record is freed and the outcome reported. The
// callback's last action.
void norv_trell_xfer_end(norv_trell_xfer* x, xfer_info* info, unsigned char status);
// The report of a transfer that could not start, "download" or "upload" 0
// and name, after its console error; then info (may be null), what the
// start had made, is freed.
void norv_trell_xfer_report_no_start(norv_trell_xfer* x, norv_symbol* name, xfer_info* info);
// Keeps the error the completion will post ("trell.xfer: error N"); 0
// clears it. The one writer of last_error.
void norv_trell_xfer_keep_error(norv_trell_xfer* x, int32_t error);

// Downloads.
void norv_trell_xfer_download(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
Boolean norv_trell_xfer_finish_download(norv_trell_xfer* x, xfer_info* info);
Boolean MyCFStreamSetUsernamePassword(CFTypeRef stream, CFStringRef username, CFStringRef password);
void ReadStreamClientCallback(CFReadStreamRef stream, CFStreamEventType type, void* info);
// Answers a 401/407 challenge.
enum auth_outcome {
    kAuthRetried,   // the download runs again on a new stream, with the credentials
    kAuthKeepBody,  // it cannot be answered and errorbody is on: the body is the data
    kAuthFailed,    // last_error holds the status and the failure ending is due
};
auth_outcome norv_trell_xfer_auth_retry(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream, long status);
// Renders the raw listing bytes of one event (pending + n in info->buffer);
// false when they cannot be parsed or stored (the error has been posted).
bool norv_trell_xfer_render_listing(norv_trell_xfer* x, xfer_info* info, long n);
// The listcommand attribute's value given to a folder's stream.
void norv_trell_xfer_apply_listcommand(norv_trell_xfer* x, CFReadStreamRef stream);
// At the end of the data, renders the last entry when it had no line end;
// false when the failure ending is due (the error is posted).
bool norv_trell_xfer_finish_listing(norv_trell_xfer* x, xfer_info* info);

// Request settings: the useragent setter, the header and clearheaders
// messages, and what they add to a download's request and streams.
long norv_trell_xfer_useragent_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_httpversion_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// The HTTP version of the object's requests (httpversion).
CFStringRef norv_trell_xfer_http_version(const norv_trell_xfer* x);
void norv_trell_xfer_header(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
void norv_trell_xfer_clearheaders(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
void norv_trell_xfer_free_headers(norv_trell_xfer* x);
// Adds the User-Agent and the header fields to an HTTP request.
void norv_trell_xfer_apply_request_settings(norv_trell_xfer* x, CFHTTPMessageRef request);
// Gives a read or write stream the object's timeout, when it has one.
void norv_trell_xfer_apply_timeout(norv_trell_xfer* x, CFTypeRef stream);
// "trell.xfer: busy: a transfer is running; NAME ignored" for a download or
// upload that arrives while a transfer runs.
void norv_trell_xfer_post_busy(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);

// Checks and limits of the data (download_checks.cpp).
// The checksum setter: refuses, with an error saying why, a value that is
// not empty or ALGORITHM:HEX (sha256, sha512, sha1, md5, each with its number
// of hex digits); the value in place stays.
long norv_trell_xfer_checksum_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// Gives a new read stream of a download the rate limit, the digest its data
// goes into, the server-digest check and, with filetime, the request for the
// resource's time. Runs for every stream of the download.
void norv_trell_xfer_apply_data_settings(norv_trell_xfer* x, xfer_info* info, CFReadStreamRef stream);
// Gives an upload's write stream the rate limit.
void norv_trell_xfer_apply_upload_rate(norv_trell_xfer* x, CFWriteStreamRef stream);
// At the success ending, before the data replaces anything: false when it
// does not match the checksum; last_error and its cause (both digests) are
// then kept and the failure ending is due.
bool norv_trell_xfer_verify_download(norv_trell_xfer* x, xfer_info* info);
// With filetime, gives the finished local file the resource's modification
// time, before it takes its name.
void norv_trell_xfer_apply_filetime(norv_trell_xfer* x);

// Responses (response_headers.cpp).
long norv_trell_xfer_responseheaders_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// Sends "httpstatus N" for the final response of stream, with
// responseheaders its fields too, and before it those of each redirect the
// stream followed; keeps response for getresponseheader.
void norv_trell_xfer_report_response(norv_trell_xfer* x, CFReadStreamRef stream, CFHTTPMessageRef response);
// Drops the response kept (a new download starts, the object goes).
void norv_trell_xfer_forget_response(norv_trell_xfer* x);
void norv_trell_xfer_getresponseheader(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);

// The cookie jar (web_session.cpp).
long norv_trell_xfer_cookies_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// Another file is another jar: the one in memory is forgotten.
long norv_trell_xfer_cookiejar_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// With cookies, gives an HTTP read stream the jar, made (and its file read)
// first when there is none.
void norv_trell_xfer_apply_cookies(norv_trell_xfer* x, CFReadStreamRef stream);
// After an HTTP download with cookies, writes the jar into its file.
void norv_trell_xfer_save_cookies(norv_trell_xfer* x);
// Drops the jar in memory (its file stays as last saved).
void norv_trell_xfer_forget_cookies(norv_trell_xfer* x);
// With netrc and no username, gives a network stream the netrc file, which
// is looked at once per transfer (a notice says why one is not used);
// false when it gives none.
bool norv_trell_xfer_apply_netrc(norv_trell_xfer* x, CFTypeRef stream);
// A new transfer looks at the netrc file again.
void norv_trell_xfer_forget_netrc(norv_trell_xfer* x);
long norv_trell_xfer_netrc_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// The method and body of HTTP requests (request_body.cpp).
long norv_trell_xfer_body_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
long norv_trell_xfer_bodymatrix_set(norv_trell_xfer* x, void* attr, long argc, norv_atom* argv);
// "trell_matrix NAME" into the inlet: with bodymatrix 1 the next body.
void norv_trell_xfer_matrix_in(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
void norv_trell_xfer_free_body(norv_trell_xfer* x);
// Checks the method, the content type and the body of the request to make
// and chooses them: *method is the method to send (GET with a body is
// POST; an upload's GET is PUT); info->has_body and info->body_file say
// what the body is. False (posted) when something is refused: the failure
// report is due and nothing has been sent.
bool norv_trell_xfer_choose_body(norv_trell_xfer* x, xfer_info* info, bool upload, std::string* method);
// Gives info's new request its Content-Type and, for a text or matrix body,
// the bytes. False (posted) when out of memory.
bool norv_trell_xfer_apply_body(norv_trell_xfer* x, xfer_info* info, bool upload);
// Whether text is an HTTP token (a field name, a method).
bool norv_trell_xfer_is_token(const std::string& text);
// The text of an atom: a symbol's text, a number as norv writes it.
std::string norv_trell_xfer_atom_text(const norv_atom* a);
// The texts of count atoms from first, joined by one blank.
std::string norv_trell_xfer_words_text(const norv_atom* first, long count);

// Uploads.
void norv_trell_xfer_upload(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
void WriteStreamClientCallback(CFWriteStreamRef stream, CFStreamEventType type, void* info);
// Local files found as upload paths are: an absolute path as it is, a path
// with a "/" from the patch's folder, a bare name on the host's search
// path; false when no file is there. And whether a path holds a ".."
// component, which could lead out of the folder it is meant to name.
bool norv_trell_xfer_locate_file(norv_trell_xfer* x, char* name, short* path);
bool norv_trell_xfer_has_parent_component(const char* path);


// Text into the matrix.
void norv_trell_xfer_convert_breaks(norv_trell_xfer* x);
long norv_trell_xfer_outputmatrix(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv);
