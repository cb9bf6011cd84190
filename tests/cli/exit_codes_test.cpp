/*
 * Checks the exit code chosen for a failed transfer from its error lines, its notices, the scheme
 * and the direction. Each case fills a FailedTransfer and passes it to failure_exit_code. The
 * first test uses realistic messages, including ones whose number must be ignored, and the second
 * runs through tables of bare error numbers in both directions.
 */
#include "exit_codes.h"

#include <gtest/gtest.h>

using norv_cli::failure_exit_code;
using norv_cli::FailedTransfer;

// The same number can mean different things: an ftp 550 gives 78 for a download and 25 for an
// upload. Notices decide only in the row without errors.
TEST(ExitCodes, ByErrorNumberSchemeAndDirection) {
    struct Case {
        bool ftp, upload;
        std::vector<std::string> errors, notices;
        int code;
    } cases[] = {
        {false, false, {"trell.xfer: error -1003"}, {"trell.xfer: could not resolve host h"}, 6},
        {false, false, {"trell.xfer: error 404"}, {}, 22},
        {true, false, {"trell.xfer: error 550"}, {}, 78},   // no such file
        {true, true, {"trell.xfer: error 550"}, {}, 25},    // upload refused
        {true, true, {"trell.xfer: error 552"}, {}, 70},
        {true, false, {"trell.xfer: error 426"}, {}, 18},
        // A number inside another error is not the transfer's error number.
        {false, false, {"trell.xfer: error 22 creating local file a/b"}, {}, 23},
        {false, false, {"trell.xfer: error 36 replacing local file n"}, {}, 23},
        {false, false, {"trell.xfer: bad scheme -- only http, https, ftp and file urls are supported"}, {}, 1},
        // A start without an error: its notice tells.
        {false, false, {}, {"trell.xfer: readme.txt is not a URL: it has no scheme (http, https, ftp, ftps, sftp or file)"}, 3},
        {false, true, {"trell.xfer: file not found"}, {}, 26},
        {false, false, {"trell.xfer: error 7"}, {}, norv_cli::kOtherFailure},  // a system error
    };
    for (const Case& c : cases) {
        // A fresh object for each case, so no field carries over from the one before.
        FailedTransfer f;
        f.ftp = c.ftp;
        f.upload = c.upload;
        f.errors = c.errors;
        f.notices = c.notices;
        // The failure text falls back to the first notice, so a row without errors must have one.
        EXPECT_EQ(failure_exit_code(f), c.code) << (c.errors.empty() ? c.notices[0] : c.errors[0]);
    }
    // The abort flag is enough by itself, with no error or notice set.
    FailedTransfer aborted;
    aborted.aborted = true;
    EXPECT_EQ(failure_exit_code(aborted), 42);
}

// Every error number's code, as curl gives it for the same failure.
TEST(ExitCodes, EveryNumberOfTheErrorTable) {
    // One row covers both directions. For ftp, 500 gives 56 for a download and 25 for an upload.
    struct Case {
        long number;
        int download, upload;  // over http (network errors) or ftp (replies)
    } network[] = {
        {-1000, 3, 3},   {-1001, 28, 28}, {-1002, 1, 1},   {-1003, 6, 6},   {-1004, 7, 7},   {-1005, 18, 18},
        {-1007, 47, 47}, {-1011, 8, 8},   {-1100, 37, 37}, {-1101, 37, 37}, {-1102, 37, 37}, {-1200, 35, 35},
        {-1202, 60, 60}, {-1210, 60, 60}, {-1211, 60, 60}, {-1212, 67, 67}, {-1213, 67, 67}, {-1214, 78, 78},
        {-1215, 9, 9},   {-1300, 56, 56}, {-1, 56, 56},    {-128, 56, 56},  {-4242, 56, 56},
    },
      ftp[] = {
          {421, 18, 18}, {425, 7, 7},   {426, 18, 18}, {451, 18, 18}, {530, 67, 67},
          {550, 78, 25}, {552, 70, 70}, {553, 25, 25}, {500, 56, 25}, {-1005, 18, 18},
      };
    for (bool is_ftp : {false, true}) {
        // The two tables differ in length and so in type; copying each into a vector gives both
        // branches one type to loop over.
        for (const Case& c : is_ftp ? std::vector<Case>(std::begin(ftp), std::end(ftp))
                                    : std::vector<Case>(std::begin(network), std::end(network))) {
            for (bool upload : {false, true}) {
                FailedTransfer f;
                f.ftp = is_ftp;
                f.upload = upload;
                // The number ends the line, as in "trell.xfer: error 550". With more text behind
                // it, it would not count as the transfer's error number.
                f.errors = {"trell.xfer: error " + std::to_string(c.number)};
                EXPECT_EQ(failure_exit_code(f), upload ? c.upload : c.download)
                    << c.number << (is_ftp ? " ftp" : " http") << (upload ? " upload" : " download");
            }
        }
    }
}
