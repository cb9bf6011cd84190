// The constant keys and names of the run loop, stream and HTTP interfaces.
#include "cf.h"

extern "C" {

// A namespace-scope const has internal linkage in C++ unless an earlier declaration says extern,
// and the braces of extern "C" do not change that: each constant here needs its extern declaration
// seen first, or other files cannot link to it.
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");
const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");

// Each key's text repeats its own name; two keys with the same text would compare equal under
// CFEqual.
const CFStreamPropertyKey kCFStreamPropertyHTTPShouldAutoredirect = CFSTR("kCFStreamPropertyHTTPShouldAutoredirect");
const CFStreamPropertyKey kCFStreamPropertyHTTPResponseHeader = CFSTR("kCFStreamPropertyHTTPResponseHeader");
const CFStreamPropertyKey kCFStreamPropertyFTPFetchResourceInfo = CFSTR("kCFStreamPropertyFTPFetchResourceInfo");
const CFStreamPropertyKey kCFStreamPropertyFTPUsePassiveMode = CFSTR("kCFStreamPropertyFTPUsePassiveMode");
const CFStreamPropertyKey kCFStreamPropertyFTPUserName = CFSTR("kCFStreamPropertyFTPUserName");
const CFStreamPropertyKey kCFStreamPropertyFTPPassword = CFSTR("kCFStreamPropertyFTPPassword");
const CFStreamPropertyKey kCFStreamPropertyFTPResourceSize = CFSTR("kCFStreamPropertyFTPResourceSize");
const CFStreamPropertyKey kCFStreamPropertyEndOfData = CFSTR("kCFStreamPropertyEndOfData");

// Unlike the keys above, the text is the protocol's own version token, not the constant's name.
const CFStringRef kCFHTTPVersion1_1 = CFSTR("HTTP/1.1");

}  // extern "C"
