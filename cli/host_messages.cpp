// What the objects say to the host: their console lines and outlet
// messages (shown, counted for the transfers' outcome and the progress
// bar), and the `on` hooks that run on them (host.cpp has the rest of the
// host: objects, waits, signals).
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "atom_format.h"
#include "cf.h"
#include "commands.h"
#include "host.h"

namespace norv_cli {
namespace {

// The byte counts of the transfer whose progress obj reports, when its
// class counts them (trell.xfer's transferred and expected).
std::optional<ByteCounts> byte_counts(void* obj) {
    ByteCounts counts;
    if (long_attribute(obj, "transferred", &counts.done) && long_attribute(obj, "expected", &counts.total))
        return counts;
    return std::nullopt;
}

}  // namespace

void Host::begin_loading() {
    loading_ = true;
    loading_posts_ = 0;
}

int Host::end_loading() {
    loading_ = false;
    return loading_posts_;
}

void Host::on_console(void* obj, int is_error, const char* text) {
    std::string t = text ? text : "";
    while (!t.empty() && t.back() == '\n')
        t.pop_back();
    if (loading_) {
        loading_posts_++;
        std::fflush(stdout);
        std::fprintf(stderr, "norv: %s\n", shown_line(t).c_str());
        std::fflush(stderr);
        return;
    }
    std::string name = name_of(obj);
    if (is_error) {
        auto it = starting_.find(name);
        if (it != starting_.end())
            it->second = true;
    }
    if (sink_)
        sink_->console(name, is_error, t);
    else
        emit(name + (is_error ? " error: " : " post: ") + t);
}

void Host::on_outlet(void* obj, int index, int dumpout, norv_symbol* sel, long argc, const norv_atom* argv) {
    std::string name = name_of(obj);
    std::string selector = sel ? sel->s_name : "";
    // A progress report carries one float; the attribute report "percent 1"
    // is a long and, like any other line, takes the bar away.
    bool progress = selector == "percent" && argc == 1 && argv[0].a_type == NORV_ATOM_FLOAT;
    if (!progress)
        status_.clear_progress();
    std::string where = dumpout ? " dumpout: " : " outlet " + std::to_string(index) + ": ";
    // On a terminal at a prompt the bar shows the progress instead.
    if (sink_)
        sink_->message(name, dumpout, selector, argc, argv);
    else if (!(progress && quiet_progress_))
        emit(name + where + format_message(sel, argc, argv));
    if (progress && bar_)
        status_.set_progress(argv[0].a_w.w_float, byte_counts(obj));

    auto it = sent_.find(name);
    if (it == sent_.end())
        return;  // not (or no longer) a named object
    // The completion report, and a transfer that could not start.
    if (dumpout && (selector == "download" || selector == "upload") && argc >= 1 &&
        argv[0].a_type == NORV_ATOM_LONG) {
        running_.erase(name);
        starting_.erase(name);
        if (argv[0].a_w.w_long == 0)
            failed_++;
        // On a terminal with the bar, a line that stays: how much, how fast.
        auto start = started_.find(name);
        if (bar_ && !sink_ && argv[0].a_w.w_long == 1 && start != started_.end()) {
            long long bytes = 0;
            long_attribute(obj, "transferred", &bytes);
            std::string target = argc >= 2 && argv[1].a_type == NORV_ATOM_SYM ? argv[1].a_w.w_sym->s_name : "";
            say(name + ": " + StatusLine::summary_line(target, bytes, std::chrono::duration<double>(std::chrono::steady_clock::now() - start->second).count()));
        }
        if (start != started_.end())
            started_.erase(start);
    }
    it->second.insert(selector);
    run_hooks(name, selector);
}

void Host::add_hook(const std::string& name, const std::string& selector, std::vector<Word> line,
                    const Where& where) {
    std::vector<Hook>& list = hooks_[name];
    if (line.empty()) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const Hook& h) { return h.selector == selector; }),
                   list.end());
        return;
    }
    list.push_back(Hook{selector, std::move(line), where});
}

void Host::raise_pending(const Outcome& o, const Where& where) {
    if (o.status == Status::ok)
        return;
    if (interactive_ && o.status != Status::quit) {
        report(where, o.reason);
        return;
    }
    if (pending_)
        return;  // the first one stops the run
    pending_ = o;
    pending_where_ = where;
    CFRunLoopStop(CFRunLoopGetCurrent());
}

void Host::run_hooks(const std::string& name, const std::string& selector) {
    auto it = hooks_.find(name);
    if (it == hooks_.end())
        return;
    // A hook may add or remove hooks (or free the object): run a copy.
    std::vector<Hook> hooks;
    for (const Hook& h : it->second) {
        if (h.selector == selector)
            hooks.push_back(h);
    }
    for (const Hook& h : hooks) {
        if (pending_)
            return;
        if (hook_depth_ >= kMaxHookDepth) {
            raise_pending(Outcome::fail("on lines trigger one another too deeply"), h.where);
            return;
        }
        hook_depth_++;
        Outcome o = run_words(*this, h.line, h.where);
        hook_depth_--;
        raise_pending(o, h.where);
    }
}

}  // namespace norv_cli
