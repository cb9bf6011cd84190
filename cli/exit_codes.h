// The exit status of `norv get` and `norv put` for a failed transfer: the
// code curl gives for the same class of failure, found from the object's
// console lines (its errors, then its notices). An error number's code is
// the exit column of the stream errors' table (cf_stream_errors.h).
#pragma once

#include <string>
#include <vector>

namespace norv_cli {

struct FailedTransfer {
    bool ftp = false;     // the URL's scheme is ftp: a 3-digit number is a reply, not an HTTP status
    bool upload = false;
    bool aborted = false;  // ended by abort: no error was posted
    std::vector<std::string> errors;   // "trell.xfer: ..." console errors, in order
    std::vector<std::string> notices;  // "trell.xfer: ..." notices, in order
};

// 1 ... 99; never 0. A failure of no known class gives kOtherFailure.
int failure_exit_code(const FailedTransfer& failed);

constexpr int kOtherFailure = 56;

}  // namespace norv_cli
