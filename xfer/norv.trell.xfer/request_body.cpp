// What an HTTP request sends beyond its header: the method, and a body from
// the body attribute (text), a local file (bodyfile, streamed by the stream
// layer, never read whole here) or a matrix sent in while bodymatrix is 1.
// Every value is checked before anything goes out: a method that is not a
// token, a line break in the method or the content type, a body file that
// is missing, a folder, a pipe or a device refuse the transfer with a
// notice and the failure report.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "download_internal.h"
#include "notices.h"

namespace {

// The method a body goes with when the patch left it at GET.
const char kBodyMethod[] = "POST";

bool has_line_break(const char* text) {
    return strpbrk(text, "\r\n") != nullptr;
}

// Control bytes other than tab cannot be part of a header field's value.
bool has_control_byte(const char* text) {
    for (const unsigned char* p = (const unsigned char*)text; *p != 0; p++)
        if ((*p < 0x20 && *p != '\t') || *p == 0x7f)
            return true;
    return false;
}

// The matrix body waiting for the next request, taken once.
void drop_matrix_body(norv_trell_xfer* x) {
    if (x->matrix_body != nullptr) {
        trell_handle_free(x->matrix_body);
        x->matrix_body = nullptr;
    }
}

// The full path of the local file a body file's name gives, found as
// upload paths are; "" (posted) when there is none.
std::string locate_body_file(norv_trell_xfer* x, const char* given) {
    if (strlen(given) >= kXferTextMax) {
        norv_trell_xfer_error(x, "trell.xfer: bodyfile name too long");
        return "";
    }
    if (norv_trell_xfer_has_parent_component(given)) {
        norv_trell_xfer_error(x, "trell.xfer: bodyfile refused: %s holds a .. component", given);
        norv_trell_xfer_notice(x, "a .. component could lead out of the folder meant; give the file's path "
                                  "without it");
        return "";
    }
    char full[kXferTextMax];
    if (given[0] == '/') {
        strcpy(full, given);
    } else if (strchr(given, '/') != nullptr) {
        short base = x->patch_folder != 0 ? x->patch_folder : path_getdefault();
        char folder[kXferTextMax];
        if (path_topathname(base, "", folder) != 0 ||
            snprintf(full, sizeof full, "%s/%s", folder, given) >= (int)sizeof full) {
            norv_trell_xfer_error(x, "trell.xfer: bodyfile name too long");
            return "";
        }
    } else {
        char name[kXferTextMax];
        strcpy(name, given);
        short path = 0;
        FSRef ref;
        if (!norv_trell_xfer_locate_file(x, name, &path) || path_tofsref(path, name, &ref) != 0) {
            norv_trell_xfer_error(x, "trell.xfer: bodyfile not found: %s", given);
            norv_trell_xfer_notice_upload_not_found(x, given, x->patch_folder);
            return "";
        }
        strcpy(full, ref.path);
    }
    return full;
}

// Whether the file at path can be sent as a body: a regular file the
// object may read. Posts why not.
bool body_file_usable(norv_trell_xfer* x, const char* given, const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        norv_trell_xfer_error(x, "trell.xfer: bodyfile not found: %s", given);
        norv_trell_xfer_notice_upload_not_found(x, given, x->patch_folder);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        norv_trell_xfer_error(x, "trell.xfer: bodyfile refused: %s is a folder", path.c_str());
        norv_trell_xfer_notice(x, "a body is the bytes of one file: name a file");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        norv_trell_xfer_error(x, "trell.xfer: bodyfile refused: %s is not a regular file (a pipe, socket or device)",
                              path.c_str());
        norv_trell_xfer_notice(x, "reading it could block the host: send a regular file");
        return false;
    }
    if (access(path.c_str(), R_OK) != 0) {
        norv_trell_xfer_error(x, "trell.xfer: bodyfile cannot be read: %s: %s", path.c_str(), strerror(errno));
        norv_trell_xfer_notice(x, "check the file's permissions");
        return false;
    }
    return true;
}

// Sets a header field from two texts; one that cannot be a string is left out.
void set_field(CFHTTPMessageRef request, const char* name, const char* value) {
    cf_ref<CFStringRef> n(CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8));
    cf_ref<CFStringRef> v(CFStringCreateWithCString(kCFAllocatorDefault, value, kCFStringEncodingUTF8));
    if (n && v)
        CFHTTPMessageSetHeaderFieldValue(request, n.get(), v.get());
}

// The method and the content type refused when they could not go into a
// request line or a header field as they are.
bool method_and_type_allowed(norv_trell_xfer* x) {
    const char* m = x->method->s_name;
    if (has_line_break(m)) {
        norv_trell_xfer_error(x, "trell.xfer: method refused: CR and LF are not allowed in it");
        norv_trell_xfer_notice(x, "a method is one word such as GET, POST, PUT or DELETE");
        return false;
    }
    if (!norv_trell_xfer_is_token(m)) {
        norv_trell_xfer_error(x, "trell.xfer: method refused: %s is not an HTTP method name", m);
        norv_trell_xfer_notice(x, "a method holds only letters, digits and !#$%%&'*+-.^_`|~ (GET, POST, PUT, "
                                  "DELETE...)");
        return false;
    }
    const char* type = x->contenttype->s_name;
    if (has_line_break(type) || has_control_byte(type)) {
        norv_trell_xfer_error(x, "trell.xfer: contenttype refused: CR, LF and other control bytes are not allowed "
                                 "in it");
        return false;
    }
    return true;
}

// The method of an upload, whose file is the body; false when the method
// sends none.
bool choose_upload_method(norv_trell_xfer* x, std::string* method) {
    // The file is the body: PUT it, or send it with the method asked for.
    if (*method == "GET")
        *method = "PUT";
    if (*method == "HEAD") {
        norv_trell_xfer_error(x, "trell.xfer: upload refused: method HEAD sends no file");
        norv_trell_xfer_notice(x, "an HTTP upload PUTs the file (method GET or PUT) or sends it with POST");
        return false;
    }
    return true;
}

// The body of a download, if one is set: sets the method (GET becomes
// kBodyMethod) and the body file; false when the file cannot be sent.
bool choose_download_body(norv_trell_xfer* x, xfer_info* info, std::string* method) {
    // A matrix waiting to be the body, else the body file, else the text.
    bool from_matrix = x->matrix_body != nullptr;
    const char* file = x->bodyfile->s_name;
    const char* text = x->body->s_name;
    bool any = from_matrix || file[0] != 0 || text[0] != 0;
    if (!any)
        return true;
    if (*method == "HEAD") {
        norv_trell_xfer_notice(x, "method HEAD sends no body; the body set is not sent");
        drop_matrix_body(x);
        return true;
    }
    if (*method == "GET")
        *method = kBodyMethod;
    if (!from_matrix && file[0] != 0) {
        std::string path = locate_body_file(x, file);
        if (path.empty() || !body_file_usable(x, file, path))
            return false;
        FSRef ref;
        snprintf(ref.path, sizeof ref.path, "%s", path.c_str());
        info->body_file.reset(CFURLCreateFromFSRef(kCFAllocatorDefault, &ref));
        if (!info->body_file) {
            norv_trell_xfer_notice(x, "out of memory");
            return false;
        }
    }
    info->has_body = 1;
    return true;
}

}  // namespace

bool norv_trell_xfer_choose_body(norv_trell_xfer* x, xfer_info* info, bool upload, std::string* method) {
    if (!method_and_type_allowed(x))
        return false;
    *method = x->method->s_name;
    if (upload) {
        if (!choose_upload_method(x, method))
            return false;
        info->has_body = 1;
        return true;
    }
    return choose_download_body(x, info, method);
}

bool norv_trell_xfer_apply_body(norv_trell_xfer* x, xfer_info* info, bool upload) {
    if (!info->has_body)
        return true;
    CFHTTPMessageRef request = info->request.get();
    bool file = upload || info->body_file;
    const char* type = x->contenttype->s_name;
    set_field(request, "Content-Type",
              type[0] != 0 ? type : file ? "application/octet-stream" : "text/plain; charset=utf-8");
    if (file)
        return true;
    cf_ref<CFDataRef> data;
    if (x->matrix_body != nullptr) {
        data.reset(CFDataCreate(kCFAllocatorDefault, (const UInt8*)*x->matrix_body,
                                trell_handle_size_get(x->matrix_body)));
        drop_matrix_body(x);
    } else {
        data.reset(CFDataCreate(kCFAllocatorDefault, (const UInt8*)x->body->s_name,
                                (CFIndex)strlen(x->body->s_name)));
    }
    if (!data) {
        norv_trell_xfer_notice(x, "out of memory");
        return false;
    }
    CFHTTPMessageSetBody(request, data.get());
    return true;
}

long norv_trell_xfer_body_set(norv_trell_xfer* x, void*, long argc, norv_atom* argv) {
    std::string text = norv_trell_xfer_words_text(argv, argc);
    norv_symbol* value = gensym(text.c_str());
    if (value == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: out of memory");
        return 1;
    }
    x->body = value;
    return 0;
}

// "trell_matrix NAME": while bodymatrix is 1 the matrix's text becomes the
// body of the next request, its rows (each up to its first zero byte)
// joined by LF.
void norv_trell_xfer_matrix_in(norv_trell_xfer* x, norv_symbol* s, long argc, norv_atom* argv) {
    (void)s;
    norv_symbol* name = argc > 0 && argv != nullptr && argv[0].a_type == NORV_ATOM_SYM ? trell_atom_getsym(argv)
                                                                                       : _trell_sym_nothing;
    if (!x->bodymatrix) {
        norv_trell_xfer_notice(x, "a matrix came in while bodymatrix is 0: %s ignored (bodymatrix 1 makes it the next "
                                  "body)",
                               name->s_name);
        return;
    }
    void* matrix = name->s_thing;
    if (matrix == nullptr || norv_matrix_name(matrix) != name) {
        norv_trell_xfer_error(x, "trell.xfer: bodymatrix: no matrix named %s", name->s_name);
        return;
    }
    trell_matrix_info info;
    trell_object_method(matrix, _trell_sym_getinfo, &info);
    if (info.type != _trell_sym_char || info.planecount != 1 || info.dimcount < 1 || info.dimcount > 2) {
        norv_trell_xfer_error(x, "trell.xfer: bodymatrix: %s is not a one-plane char matrix of one or two dimensions",
                              name->s_name);
        return;
    }
    char* data = nullptr;
    trell_object_method(matrix, _trell_sym_getdata, &data);
    long width = info.dim[0];
    long rows = info.dimcount > 1 ? info.dim[1] : 1;
    std::string text;
    for (long r = 0; data != nullptr && r < rows; r++) {
        const char* row = data + r * (info.dimcount > 1 ? info.dimstride[1] : 0);
        const char* end = (const char*)memchr(row, 0, (size_t)width);
        if (r > 0)
            text += '\n';
        text.append(row, end != nullptr ? (size_t)(end - row) : (size_t)width);
    }
    drop_matrix_body(x);
    x->matrix_body = trell_handle_new((long)text.size());
    if (x->matrix_body == nullptr) {
        norv_trell_xfer_error(x, "trell.xfer: out of memory");
        return;
    }
    memcpy(*x->matrix_body, text.data(), text.size());
}

void norv_trell_xfer_free_body(norv_trell_xfer* x) {
    drop_matrix_body(x);
}
