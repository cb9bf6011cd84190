/*
 * Checks how a command line becomes an Options object, or is refused with an exact message. The
 * parse helper turns a list of strings into the argc and argv that parse_options takes, so the
 * tests list only the arguments after the program name.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using norv_cli::Options;
using norv_cli::parse_options;

namespace {

// Takes args by value: argv points into these copies, which stay alive and writable during the
// call.
bool parse(std::vector<std::string> args, Options* opts, std::string* error) {
    // Must come before the pointers are collected, since inserting moves the strings.
    args.insert(args.begin(), "norv");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    // Ends argv with null as main's is; argc does not count it.
    argv.push_back(nullptr);
    return parse_options((int)args.size(), argv.data(), opts, error);
}

TEST(Options, Accepted) {
    Options o;
    std::string error;
    // Mixes "--name value" with "--name=value". Repeated options add up in the order given.
    ASSERT_TRUE(parse({"-e", "new x trell.xfer", "--plugins", "/p1", "--plugins=/p2", "--timeout", "2.5",
                       "--dialog", "", "--path", "/s", "--default-path=/d", "-e", "x getconvert", "run.norv"},
                      &o, &error))
        << error;
    EXPECT_EQ(o.lines, (std::vector<std::string>{"new x trell.xfer", "x getconvert"}));
    EXPECT_EQ(o.plugin_dirs, (std::vector<std::string>{"/p1", "/p2"}));
    EXPECT_EQ(o.search_paths, (std::vector<std::string>{"/s"}));
    EXPECT_EQ(o.default_path, "/d");
    EXPECT_TRUE(o.dialog_given);
    EXPECT_EQ(o.dialog, "");
    EXPECT_DOUBLE_EQ(o.timeout, 2.5);
    EXPECT_EQ(o.script, "run.norv");

    Options dash;
    ASSERT_TRUE(parse({"-"}, &dash, &error));
    EXPECT_EQ(dash.script, "-");
    EXPECT_FALSE(dash.dialog_given);
    Options after;
    ASSERT_TRUE(parse({"--", "-e"}, &after, &error));  // a script named "-e"
    EXPECT_EQ(after.script, "-e");
}

TEST(Options, Refused) {
    struct Case {
        std::vector<std::string> args;
        const char* error;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"-e"}, "-e needs a value"},
        {{"--plugins"}, "--plugins needs a value"},
        {{"--timeout", "soon"}, "--timeout needs a number of seconds, not \"soon\""},
        {{"--timeout", "-1"}, "--timeout needs a number of seconds, not \"-1\""},
        {{"a.norv", "b.norv"}, "more than one script: a.norv and b.norv"},
    };
    for (const Case& c : cases) {
        Options o;
        std::string error;
        EXPECT_FALSE(parse(c.args, &o, &error)) << c.args[0];
        EXPECT_EQ(error, c.error) << c.args[0];
    }
}

}  // namespace
