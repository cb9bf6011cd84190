/*
 * Runs script lines against the host: run_line splits the text, and run_words either calls the
 * function kCommands holds for the first word or treats that word as an object's name and sends it
 * the rest as a message. Commands check their words first and report through an Outcome, so a
 * failed check leaves the host unchanged. The kCommands table also feeds usage texts, help and the
 * list of command words. Objects are found by name through the host, and their members and matrix
 * are read through the runtime's calls.
 */
#include "commands.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "atom_format.h"
#include "cf.h"
#include "class_help.h"

namespace norv_cli {
namespace {

using Words = std::vector<Word>;
using CommandFn = Outcome (*)(Host&, const Words&, const Where&);

// The runtime's atoms for words[from...]. Symbols are interned here.
std::vector<norv_atom> atoms_of(const Words& words, size_t from) {
    // When from is past the last word the result is empty, so a command without arguments passes a
    // count of 0.
    std::vector<norv_atom> atoms;
    for (size_t i = from; i < words.size(); i++) {
        norv_atom a;
        // Clears the whole atom first, so that no field is left indeterminate when it is copied
        // into the vector.
        std::memset(&a, 0, sizeof a);
        TypedArg t = type_word(words[i]);
        switch (t.kind) {
        case ArgKind::Long:
            trell_atom_setlong(&a, t.l);
            break;
        case ArgKind::Float:
            trell_atom_setfloat(&a, t.f);
            break;
        case ArgKind::Symbol:
            trell_atom_setsym(&a, gensym(words[i].text.c_str()));
            break;
        }
        atoms.push_back(a);
    }
    return atoms;
}

// A number of seconds: a long or a float, finite and not negative.
bool seconds_of(const Word& w, double* seconds) {
    // On false *seconds is left as it was; callers give up on the line then.
    TypedArg t = type_word(w);
    if (t.kind == ArgKind::Symbol)
        return false;
    double v = t.kind == ArgKind::Long ? (double)t.l : t.f;
    // NaN compares false with 0, so the sign test alone would let it through.
    if (!std::isfinite(v) || v < 0)
        return false;
    *seconds = v;
    return true;
}

// Declared ahead because the commands call it, while its body reads kCommands, which in turn needs
// the commands.
Outcome usage(const char* command);

Outcome unknown_object(const std::string& name) {
    return Outcome::fail("unknown object " + format_symbol(name.c_str()));
}

Outcome cmd_new(Host& host, const Words& w, const Where&) {
    if (w.size() < 3)
        return usage("new");
    const std::string& name = w[1].text;
    // A command word is refused even in quotes, because a plain first word is looked up as a
    // command before the objects: an object called wait could get messages only with its name
    // quoted.
    if (name.empty() || is_command(name))
        return Outcome::fail(format_symbol(name.c_str()) + " cannot name an object");
    if (host.find(name))
        return Outcome::fail("an object named " + name + " already exists");
    std::vector<norv_atom> args = atoms_of(w, 3);
    std::string why;
    // why is filled by create and becomes the whole error text.
    if (!host.create(name, w[2].text, (long)args.size(), args.data(), &why))
        return Outcome::fail(why);
    return Outcome::done();
}

// Quotes turn a number into plain text here, which lets cmd_wait tell SECONDS from a selector that
// looks like one.
bool is_number(const Word& w) {
    return !w.quoted && type_word(w).kind != ArgKind::Symbol;
}

Outcome cmd_wait(Host& host, const Words& w, const Where&) {
    // wait all [SECONDS]: every transfer, whatever object runs it.
    bool all = w.size() >= 2 && !w[1].quoted && w[1].text == "all" &&
               (w.size() == 2 || (w.size() == 3 && is_number(w[2])));
    // An object may itself be called all: "wait all 5" waits for the transfers, but "wait all
    // done" has no number in third place and so waits for done from that object. Quoting the name,
    // as in wait "all" 5, also selects the object.
    if (!all && (w.size() < 3 || w.size() > 4))
        return usage("wait");
    // Tested before the name is looked up, so inside an on line the answer is the same for known
    // and unknown objects.
    if (host.in_hook())
        return Outcome::fail("wait cannot run inside an on line");
    if (!all && !host.find(w[1].text))
        return unknown_object(w[1].text);
    double seconds = host.default_timeout();
    // Index of the optional SECONDS: 2 after "wait all", 3 after "wait NAME SELECTOR". If the line
    // ends before it, the host's default timeout stands.
    size_t at = all ? 2 : 3;
    if (w.size() == at + 1 && !seconds_of(w[at], &seconds))
        return Outcome::fail("wait: SECONDS must be a number of seconds, not " + format_symbol(w[at].text.c_str()));
    if (all)
        return host.wait_all(seconds);
    return host.wait(w[1].text, w[2].text, seconds);
}

Outcome cmd_sleep(Host& host, const Words& w, const Where&) {
    double seconds = 0;
    if (w.size() != 2)
        return usage("sleep");
    if (host.in_hook())
        return Outcome::fail("sleep cannot run inside an on line");
    if (!seconds_of(w[1], &seconds))
        return Outcome::fail("sleep: SECONDS must be a number of seconds, not " + format_symbol(w[1].text.c_str()));
    return host.sleep(seconds);
}

Outcome cmd_print(Host& host, const Words& w, const Where&) {
    if (w.size() != 2)
        return usage("print");
    const std::string& name = w[1].text;
    void* obj = host.find(name);
    if (!obj)
        return unknown_object(name);
    MatrixText m;
    std::string why;
    // why starts with " has" or "'s", so it is joined to the name without a blank.
    if (!read_matrix(obj, &m, &why))
        return Outcome::fail(name + why);
    char header[256];
    std::snprintf(header, sizeof header, " matrix: %s %ld %ld %ld", m.type.c_str(), m.planes, m.dim0,
                  (long)m.rows.size());
    host.emit(name + header);
    for (const std::string& row : m.rows)
        host.emit(format_row(reinterpret_cast<const unsigned char*>(row.data()), row.size()));
    return Outcome::done();
}

Outcome cmd_assist(Host& host, const Words& w, const Where&) {
    if (w.size() != 4 || (w[2].text != "inlet" && w[2].text != "outlet"))
        return usage("assist");
    void* obj = host.find(w[1].text);
    if (!obj)
        return unknown_object(w[1].text);
    TypedArg n = type_word(w[3]);
    // A float such as 1.0 is refused too; only a long that is not negative counts as a number
    // here.
    if (n.kind != ArgKind::Long || n.l < 0)
        return Outcome::fail("assist: N must be an inlet or outlet number, not " + format_symbol(w[3].text.c_str()));
    long kind = w[2].text == "inlet" ? 1 : 2;
    // Hover texts are short; the buffer is generous and stays terminated.
    std::vector<char> text(NORV_MAX_PATH_CHARS + 1, '\0');
    if (norv_object_assist(obj, kind, n.l, text.data()) != 0)
        return Outcome::fail(w[1].text + " has no " + w[2].text + " " + std::to_string(n.l));
    text.back() = '\0';
    host.emit(w[1].text + " assist: " + text.data());
    return Outcome::done();
}

Outcome cmd_free(Host& host, const Words& w, const Where&) {
    if (w.size() != 2)
        return usage("free");
    if (!host.find(w[1].text))
        return unknown_object(w[1].text);
    host.destroy(w[1].text);
    return Outcome::done();
}

Outcome cmd_quit(Host&, const Words& w, const Where&) {
    if (w.size() != 1)
        return usage("quit");
    return Outcome{Status::quit, ""};
}

// The object must exist when the hook is added. The words after the selector are copied, already
// split, together with where the on line stands; without a LINE the hook gets an empty list. The
// size check above also keeps begin() + 3 within the vector.
Outcome cmd_on(Host& host, const Words& w, const Where& where) {
    if (w.size() < 3)
        return usage("on");
    if (!host.find(w[1].text))
        return unknown_object(w[1].text);
    host.add_hook(w[1].text, w[2].text, Words(w.begin() + 3, w.end()), where);
    return Outcome::done();
}

// Joins the words with one blank each, so wider gaps between words in the script are not kept.
// With no words it prints an empty line.
Outcome cmd_echo(Host& host, const Words& w, const Where&) {
    std::string text;
    for (size_t i = 1; i < w.size(); i++) {
        if (i > 1)
            text.push_back(' ');
        text += w[i].text;
    }
    host.emit(text);
    return Outcome::done();
}

// Declared ahead because kCommands names it and its body loops over kCommands.
Outcome cmd_help(Host& host, const Words& w, const Where&);

// One row per form of a command, so a command with two forms has two rows sharing a name and a
// function.
struct Command {
    const char* name;
    CommandFn fn;
    const char* form;  // the command's words, for usage and help
    const char* what;
};

// Rows with the same name must stay next to each other, since command_names drops a repeat only
// when it follows directly. usage and find_command take the first match, so the first row's form
// is the one a usage error shows. help lists the rows in this order.
const Command kCommands[] = {
    {"new", cmd_new, "new NAME CLASS [ARGS...]", "create an object (ARGS: e.g. @defaultdir /tmp @percent 1)"},
    {"wait", cmd_wait, "wait NAME SELECTOR [SECONDS]", "run until NAME has sent SELECTOR since the last wait on it"},
    {"wait", cmd_wait, "wait all [SECONDS]", "run until no transfer runs (no SECONDS: as long as it takes)"},
    {"sleep", cmd_sleep, "sleep SECONDS", "run the run loop that long"},
    {"print", cmd_print, "print NAME", "print NAME's output matrix"},
    {"assist", cmd_assist, "assist NAME inlet|outlet N", "print the hover text of that inlet or outlet"},
    {"free", cmd_free, "free NAME", "destroy the object"},
    {"quit", cmd_quit, "quit", "stop (every object left is destroyed)"},
    {"on", cmd_on, "on NAME SELECTOR [LINE...]", "run LINE whenever NAME sends SELECTOR"},
    {"echo", cmd_echo, "echo TEXT...", "print TEXT"},
    {"help", cmd_help, "help [NAME]", "these commands, or NAME's messages and attributes with their values"},
};

// The fallback after the loop answers for a word that has no row in the table.
Outcome usage(const char* command) {
    for (const Command& c : kCommands) {
        if (std::strcmp(c.name, command) == 0)
            return Outcome::fail(std::string("usage: ") + c.form);
    }
    return Outcome::fail(std::string("usage: ") + command);
}

// What help NAME lists: the messages, then the attributes with their values.
struct Members {
    // Kept here because the attribute callback gets only this struct as its context and needs the
    // object to read values.
    void* obj;
    std::vector<std::string> messages;
    struct Attr {
        std::string names;  // "url_dl, urldl" for two names of one value
        std::string type;
        std::string value;
    };
    std::vector<Attr> attrs;
};

// Callback for norv_object_messages; ctx must be a Members.
void add_message(void* ctx, norv_symbol* name, norv_symbol*, norv_symbol*) {
    static_cast<Members*>(ctx)->messages.push_back(name->s_name);
}

// Callback for norv_object_attributes; ctx must be a Members whose obj is set. An alias is folded
// into the row of the attribute it stands for, provided that row is already there; otherwise it
// gets a row and a value of its own.
void add_attribute(void* ctx, norv_symbol* name, norv_symbol* type, norv_symbol* alias_of) {
    Members* m = static_cast<Members*>(ctx);
    if (alias_of) {
        for (Members::Attr& a : m->attrs) {
            // The comma in the prefix test keeps whole names apart: url_dl matches "url_dl,
            // urldl", but url does not.
            if (a.names == alias_of->s_name || a.names.rfind(std::string(alias_of->s_name) + ",", 0) == 0) {
                a.names += std::string(", ") + name->s_name;
                return;
            }
        }
    }
    Members::Attr a{name->s_name, type ? type->s_name : "?", ""};
    long argc = 0;
    norv_atom* argv = nullptr;
    // A value of several atoms is joined with blanks, each atom written by format_atom, so an
    // empty symbol shows as "".
    if (object_attr_getvalueof(m->obj, name, &argc, &argv) == 0) {
        for (long i = 0; i < argc; i++)
            a.value += (i ? " " : "") + format_atom(argv[i]);
    } else {
        a.value = "(cannot be read)";
    }
    // The atoms are released only after their text has been copied into a.value.
    trell_freebytes(argv);
    // A URL's password stays off the screen as the object's own texts do.
    a.value.resize(CFURLTextHidePasswords(&a.value[0]));
    // Typed at a terminal, so kept off the screen; getpassword reports it.
    if (std::strcmp(name->s_name, "password") == 0 && a.value != "\"\"")
        a.value = "(set)";
    m->attrs.push_back(a);
}

// Never shortens: text as long as the width or longer runs straight into what follows, so callers
// that measure their widest entry add 2 for a gap.
std::string padded(std::string text, size_t width) {
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

Outcome cmd_help(Host& host, const Words& w, const Where&) {
    if (w.size() > 2)
        return usage("help");
    if (w.size() == 1) {
        host.emit("commands:");
        for (const Command& c : kCommands)
            host.emit("  " + padded(c.form, 30) + c.what);
        host.emit("  NAME SELECTOR [ARGS...]       send a message: NAME ATTR VALUES sets, NAME getATTR reports");
        std::string names;
        for (const std::string& n : host.names())
            names += " " + n;
        host.emit("objects:" + (names.empty() ? std::string(" none") : names) + " (help NAME lists one's messages)");
        return Outcome::done();
    }
    const std::string& name = w[1].text;
    void* obj = host.find(name);
    if (!obj)
        return unknown_object(name);
    // The two calls below fill this through their callbacks before anything about the object is
    // printed, because the column widths depend on the longest entry.
    Members m{obj, {}, {}};
    norv_object_messages(obj, add_message, &m);
    norv_object_attributes(obj, add_attribute, &m);
    std::string classname = host.class_of(name);
    host.emit(name + " messages (" + classname + "):");
    // Runs parallel to m.messages: forms[i] is message i with its arguments, if it has any.
    std::vector<std::string> forms;
    size_t width = 0;
    for (const std::string& msg : m.messages) {
        const MemberHelp* h = message_help(classname, msg);
        forms.push_back(h && *h->arguments ? msg + " " + h->arguments : msg);
        // With "download [URL [FILE|matrix]]" as the longest form, 28 characters, each form is
        // padded to 30 and the meanings line up after it.
        width = std::max(width, forms.back().size());
    }
    for (size_t i = 0; i < m.messages.size(); i++) {
        const MemberHelp* h = message_help(classname, m.messages[i]);
        host.emit("  " + (h ? padded(forms[i], width + 2) + h->meaning : forms[i]));
    }
    host.emit(name + " attributes (NAME VALUES sets, getNAME reports):");
    width = 0;
    for (const Members::Attr& a : m.attrs)
        width = std::max(width, a.names.size());
    for (const Members::Attr& a : m.attrs) {
        // Without a comma find gives npos, and substr then takes the whole name.
        std::string first = a.names.substr(0, a.names.find(','));
        const MemberHelp* h = attribute_help(classname, first);
        std::string line = "  " + padded(a.names, width + 2) + padded(a.type, 8) + a.value;
        if (h)
            line = "  " + padded(a.names, width + 2) + padded(a.type, 8) + padded(a.value, 16) + h->meaning;
        host.emit(line);
    }
    return Outcome::done();
}

// Returns the first row of that name, or null. The match is exact, so case counts.
const Command* find_command(const std::string& word) {
    for (const Command& c : kCommands) {
        if (word == c.name)
            return &c;
    }
    return nullptr;
}

// Serves both the message and the attribute listing; ctx must be a vector of strings.
void add_name(void* ctx, norv_symbol* name, norv_symbol*, norv_symbol*) {
    static_cast<std::vector<std::string>*>(ctx)->push_back(name->s_name);
}

// Edits from a to b (insert, delete, change, swap two neighbours), for
// suggestions.
size_t distance(const std::string& a, const std::string& b) {
    // d[i][j] is the number of edits from the first i characters of a to the first j of b, so the
    // answer ends up in the last cell. The first row and column are pure inserts and deletes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two swapped neighbours count as one edit instead of two changes. For wiat and wait,
            // i = 3 and j = 3 see the crossed pair and take d[1][1] + 1 = 1, which keeps the word
            // within the limit for short words.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string did_you_mean(const std::string& word, const std::vector<std::string>& names) {
    if (word.size() > 64)
        return "";  // no name is that long
    // Words of up to four characters may differ by one edit, longer ones by two; a looser limit
    // would match short words with unrelated names.
    size_t limit = word.size() <= 4 ? 1 : 2;
    const std::string* best = nullptr;
    size_t best_d = limit + 1;
    for (const std::string& n : names) {
        size_t d = distance(word, n);
        // Strictly less, so among equally close names the first in the list wins. Starting at
        // limit + 1 shuts out names beyond the limit.
        if (d < best_d) {
            best_d = d;
            best = &n;
        }
    }
    return best ? " (did you mean " + *best + "?)" : "";
}

namespace {

// NAME SELECTOR [ARGS...]
Outcome send_message(Host& host, void* obj, const Words& w) {
    // A bare object name is an error, not a message. w[0] is present because run_words requires at
    // least one word.
    if (w.size() < 2)
        return Outcome::fail("no message for " + w[0].text);
    std::vector<norv_atom> args = atoms_of(w, 2);
    // Noted before it is sent: a transfer that cannot start reports at once.
    bool transfer = w[1].text == "download" || w[1].text == "upload";
    if (transfer)
        host.transfer_started(w[0].text);
    // A nonzero result means the object did not take the message. For a transfer the host's note
    // from above is then withdrawn, so that the two calls stay paired.
    if (norv_object_send(obj, gensym(w[1].text.c_str()), (long)args.size(), args.data()) != 0) {
        if (transfer)
            host.transfer_refused(w[0].text);
        return Outcome::fail(w[0].text + " does not understand " + format_symbol(w[1].text.c_str()) +
                             did_you_mean(w[1].text, member_names(obj)));
    }
    return Outcome::done();
}

}  // namespace

// The messages come first, then each attribute followed by its get form, as in percent,
// getpercent. did_you_mean settles ties by this order.
std::vector<std::string> member_names(void* obj) {
    std::vector<std::string> names;
    norv_object_messages(obj, add_name, &names);
    // Collected apart from names, because each attribute adds two entries.
    std::vector<std::string> attrs;
    norv_object_attributes(obj, add_name, &attrs);
    for (const std::string& a : attrs) {
        names.push_back(a);
        names.push_back("get" + a);
    }
    return names;
}

// Gives each command once, in table order: the second wait row is skipped because it follows the
// first.
std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const Command& c : kCommands) {
        if (names.empty() || names.back() != c.name)
            names.push_back(c.name);
    }
    return names;
}

// Copies the rows out, so the result stays usable after the matrix changes or goes away. On false
// *out is untouched and *why is set.
bool read_matrix(void* obj, MatrixText* out, std::string* why) {
    void* matrix = norv_object_output_matrix(obj);
    if (!matrix) {
        *why = " has no output matrix";
        return false;
    }
    trell_matrix_info info;
    std::memset(&info, 0, sizeof info);
    void* data = nullptr;
    // The value returned is handed back to the lock method on both ways out below, and a new
    // return must do the same. Geometry, data pointer and bytes are all read between the two lock
    // calls.
    long was_locked = (long)(intptr_t)trell_object_method(matrix, _trell_sym_lock, 1L);
    trell_object_method(matrix, _trell_sym_getinfo, &info);
    trell_object_method(matrix, _trell_sym_getdata, &data);

    long dims = info.dimcount;
    long dim0 = dims >= 1 ? info.dim[0] : 0;
    // One dimension counts as a single row and none as no rows. Dimensions past the second are
    // ignored, so only the first plane of cells along them is read.
    long rows = dims >= 2 ? info.dim[1] : (dims == 1 ? 1 : 0);
    long cell = dims >= 1 ? info.dimstride[0] : 0;
    long row_stride = dims >= 2 ? info.dimstride[1] : dim0 * cell;
    // Rows are read only where the geometry stays inside the data.
    bool fits = dim0 >= 0 && rows >= 0 && cell >= 0 && row_stride >= 0 &&
                (rows == 0 || dim0 == 0 || (rows - 1) * row_stride + dim0 * cell <= info.size);
    // The last row needs only the bytes it uses, not a full stride: 2 rows of 4 one-byte cells
    // with a stride of 16 need 16 + 4 = 20 bytes of data.
    if (!fits || dims < 0 || dims > NORV_MATRIX_MAXDIMS) {
        trell_object_method(matrix, _trell_sym_lock, was_locked);
        *why = "'s matrix has a geometry outside its data";
        return false;
    }
    out->type = info.type ? info.type->s_name : "?";
    out->planes = info.planecount;
    out->dim0 = dim0;
    // Lets a caller reuse one MatrixText without old rows staying in it.
    out->rows.clear();
    for (long r = 0; r < rows; r++) {
        std::string row;
        // Without data the rows are still added, empty, so their count matches the geometry.
        if (data) {
            // Rows start row_stride apart, which may be more than their cells fill, so padding
            // between rows is stepped over.
            const char* base = static_cast<const char*>(data) + r * row_stride;
            for (long c = 0; c < dim0; c++)
                row.append(base + c * cell, (size_t)cell);
        }
        // A row holds its bytes up to the last one that is not zero.
        while (!row.empty() && row.back() == '\0')
            row.pop_back();
        out->rows.push_back(std::move(row));
    }
    trell_object_method(matrix, _trell_sym_lock, was_locked);
    return true;
}

bool is_command(const std::string& word) {
    return find_command(word) != nullptr;
}

// words must not be empty, as the first one is read unchecked. Commands win over objects, and a
// word that is neither fails with a suggestion drawn from both.
Outcome run_words(Host& host, const Words& words, const Where& where) {
    // A quoted first word is a name, never a command.
    const Command* c = words[0].quoted ? nullptr : find_command(words[0].text);
    if (c)
        return c->fn(host, words, where);
    void* obj = host.find(words[0].text);
    if (!obj) {
        // Command words go in ahead of object names, so a command is suggested when both are
        // equally close.
        std::vector<std::string> names = command_names();
        for (const std::string& n : host.names())
            names.push_back(n);
        return Outcome::fail("unknown command or object " + format_symbol(words[0].text.c_str()) +
                             did_you_mean(words[0].text, names));
    }
    return send_message(host, obj, words);
}

std::optional<Outcome> split_script_line(const std::string& text, std::vector<Word>* words) {
    std::string error;
    // The split error is tested before the empty case, so a line that does not split is reported
    // even if it yielded no words.
    if (!split_line(text, words, &error))
        return Outcome::fail(error);
    if (words->empty())
        return Outcome::done();
    return std::nullopt;
}

Outcome run_line(Host& host, const std::string& text, const Where& where) {
    std::vector<Word> words;
    // A set value, failure or done, ends the line here; run_words is reached only with at least
    // one word.
    if (auto unrun = split_script_line(text, &words))
        return *unrun;
    return run_words(host, words, where);
}

}  // namespace norv_cli
