// The constant keys and names of the run loop, stream and HTTP interfaces:
// static objects, valid before any dynamic initialiser runs.
#include "cf.h"
#include "objects/core.h"

// Defines the constant strings that name run loop modes, stream properties and HTTP versions, each
// pairing an identifier with its text; the mode and property texts repeat their identifiers letter
// for letter, while the two HTTP versions have a text of their own.
CF_CONSTANT_STRING(kCFRunLoopCommonModes, "kCFRunLoopCommonModes");
CF_CONSTANT_STRING(kCFRunLoopDefaultMode, "kCFRunLoopDefaultMode");

// A property key reaches Stream::set_property or copy_property as a plain CFStringRef, and the
// base hooks answer false and null, so defining a key here does not by itself make a stream kind
// accept it. Name and text are separate arguments: a rename has to change both to keep them equal.
CF_CONSTANT_STRING(kCFStreamPropertyHTTPShouldAutoredirect, "kCFStreamPropertyHTTPShouldAutoredirect");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPDecodesContent, "kCFStreamPropertyHTTPDecodesContent");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPResponseHeader, "kCFStreamPropertyHTTPResponseHeader");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPRedirectResponses, "kCFStreamPropertyHTTPRedirectResponses");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPRequestBytesWrittenCount, "kCFStreamPropertyHTTPRequestBytesWrittenCount");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPMaximumRedirects, "kCFStreamPropertyHTTPMaximumRedirects");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPCookieStorage, "kCFStreamPropertyHTTPCookieStorage");
CF_CONSTANT_STRING(kCFStreamPropertyNetrcFile, "kCFStreamPropertyNetrcFile");
CF_CONSTANT_STRING(kCFStreamPropertyFTPFetchResourceInfo, "kCFStreamPropertyFTPFetchResourceInfo");
CF_CONSTANT_STRING(kCFStreamPropertyFTPUsePassiveMode, "kCFStreamPropertyFTPUsePassiveMode");
CF_CONSTANT_STRING(kCFStreamPropertyFTPUseTLS, "kCFStreamPropertyFTPUseTLS");
CF_CONSTANT_STRING(kCFStreamPropertySSHPrivateKeyFile, "kCFStreamPropertySSHPrivateKeyFile");
CF_CONSTANT_STRING(kCFStreamPropertySSHKnownHostsFile, "kCFStreamPropertySSHKnownHostsFile");
CF_CONSTANT_STRING(kCFStreamPropertySSHHostKeySHA256, "kCFStreamPropertySSHHostKeySHA256");
CF_CONSTANT_STRING(kCFStreamPropertyFTPUserName, "kCFStreamPropertyFTPUserName");
CF_CONSTANT_STRING(kCFStreamPropertyFTPPassword, "kCFStreamPropertyFTPPassword");
CF_CONSTANT_STRING(kCFStreamPropertyFTPResourceSize, "kCFStreamPropertyFTPResourceSize");
CF_CONSTANT_STRING(kCFStreamPropertyEndOfData, "kCFStreamPropertyEndOfData");
CF_CONSTANT_STRING(kCFStreamPropertyTimeout, "kCFStreamPropertyTimeout");
CF_CONSTANT_STRING(kCFStreamPropertyFTPFileTransferOffset, "kCFStreamPropertyFTPFileTransferOffset");
CF_CONSTANT_STRING(kCFStreamPropertyFTPListCommand, "kCFStreamPropertyFTPListCommand");
CF_CONSTANT_STRING(kCFStreamPropertyMaxRate, "kCFStreamPropertyMaxRate");
CF_CONSTANT_STRING(kCFStreamPropertyDataDigest, "kCFStreamPropertyDataDigest");
CF_CONSTANT_STRING(kCFStreamPropertyHTTPCheckServerDigest, "kCFStreamPropertyHTTPCheckServerDigest");
CF_CONSTANT_STRING(kCFStreamPropertyFTPFetchModDate, "kCFStreamPropertyFTPFetchModDate");
CF_CONSTANT_STRING(kCFStreamPropertyResourceModDate, "kCFStreamPropertyResourceModDate");
CF_CONSTANT_STRING(kCFStreamPropertyFTPUnchangedSince, "kCFStreamPropertyFTPUnchangedSince");
CF_CONSTANT_STRING(kCFStreamPropertyFTPUnchangedSize, "kCFStreamPropertyFTPUnchangedSize");
CF_CONSTANT_STRING(kCFStreamPropertyResourceUnchanged, "kCFStreamPropertyResourceUnchanged");

// The text is the version token as it stands in an HTTP/1.1 start line, such as "HTTP/1.1 200 OK".
// The identifier has an underscore because a C name cannot hold a dot.
CF_CONSTANT_STRING(kCFHTTPVersion1_1, "HTTP/1.1");
// HTTP/2 carries no version token in its requests or responses, so this text is a label in the
// style of the one above, not something found on the wire.
CF_CONSTANT_STRING(kCFHTTPVersion2_0, "HTTP/2.0");
