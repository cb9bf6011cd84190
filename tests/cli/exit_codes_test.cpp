#include "exit_codes.h"

#include <gtest/gtest.h>

using norv_cli::failure_exit_code;
using norv_cli::FailedTransfer;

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
        FailedTransfer f;
        f.ftp = c.ftp;
        f.upload = c.upload;
        f.errors = c.errors;
        f.notices = c.notices;
        EXPECT_EQ(failure_exit_code(f), c.code) << (c.errors.empty() ? c.notices[0] : c.errors[0]);
    }
    FailedTransfer aborted;
    aborted.aborted = true;
    EXPECT_EQ(failure_exit_code(aborted), 42);
}
