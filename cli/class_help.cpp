/*
 * Holds fixed help texts for the members of trell.xfer and looks them up by exact name. Messages
 * and attributes have separate tables, so a name is not found as the wrong kind, and another class
 * gives null just as an unlisted name does. cmd_help in commands.cpp asks for the text of the
 * members an object reports and lists those without one bare.
 */
#include "class_help.h"

#include <cstring>

namespace norv_cli {
namespace {

struct Entry {
    const char* name;
    MemberHelp help;
};

// Where a message takes no arguments the text must be "" and not null, since cmd_help reads its
// first character.
const Entry kXferMessages[] = {
    {"download", {"[URL [FILE|matrix]]", "fetch URL (or url_dl) into FILE in defaultdir (default: named after the URL) or into the matrix"}},
    {"upload", {"FILE [FOLDER-URL]", "send the local FILE into the FTP folder (or url_ul)"}},
    {"abort", {"", "stop the running transfer; a partial file is removed"}},
    {"outputmatrix", {"", "send the output matrix again"}},
    {"header", {"NAME VALUE...", "send this header field with the following HTTP downloads"}},
    {"clearheaders", {"", "forget the header fields set"}},
};

// An entry's key is the attribute's main name: cmd_help looks up only the first of the names it
// has joined, url_dl for "url_dl, urldl".
const Entry kXferAttributes[] = {
    {"report", {"", "1: send dl_status / ul_status at every stream event"}},
    {"url_ul", {"", "the FTP folder an upload without FOLDER-URL goes to"}},
    {"url_dl", {"", "the URL a download without URL fetches (set by each download)"}},
    {"username", {"", "user name for HTTP and FTP logins"}},
    {"password", {"", "password for HTTP and FTP logins"}},
    {"defaultdir", {"", "the folder downloads are saved into (no value: ask)"}},
    {"convert", {"", "1: line ends (CR LF, LF, CR) become one CR before text goes into the matrix"}},
    {"percent", {"", "1: report progress as percent F (F from 0 to 1)"}},
    {"dir_list", {"", "1: an ftp URL ending in / downloads the folder's listing"}},
    {"listcommand", {"", "how FTP folders are listed: list, mlsd or auto"}},
    {"passive", {"", "1: FTP data connections in passive mode"}},
    {"errorbody", {"", "1: an HTTP status of 400 or more is saved as data, with success"}},
    {"useragent", {"", "the User-Agent sent (\"\" sends none)"}},
    {"timeout", {"", "seconds to connect and before a stalled transfer fails (0: the defaults)"}},
    {"httpversion", {"", "2: HTTP/2 over https when the server offers it; 1.1: HTTP/1.1 only"}},
    {"retries", {"", "how often a broken download resumes"}},
    {"transferred", {"", "read-only: bytes moved by the running or the last transfer"}},
    {"expected", {"", "read-only: the size the transfer will reach (0: not known)"}},
};

// N is deduced from the table, so a new row needs no count changed. The result points into a table
// that lives as long as the program.
template <size_t N>
const MemberHelp* find(const Entry (&entries)[N], const std::string& name) {
    for (const Entry& e : entries) {
        if (name == e.name)
            return &e.help;
    }
    return nullptr;
}

}  // namespace

const MemberHelp* message_help(const std::string& classname, const std::string& message) {
    return classname == "trell.xfer" ? find(kXferMessages, message) : nullptr;
}

const MemberHelp* attribute_help(const std::string& classname, const std::string& attribute) {
    return classname == "trell.xfer" ? find(kXferAttributes, attribute) : nullptr;
}

}  // namespace norv_cli
