// Stream framework calls that are declared but not yet built: weak references,
// so the object and its unit tests link meanwhile. Remove this header and its
// includes as soon as the framework defines them all.
#pragma once

#include "cf.h"

#pragma weak CFHTTPAuthenticationCreateFromResponse
#pragma weak CFHTTPAuthenticationIsValid
#pragma weak CFHTTPAuthenticationRequiresUserNameAndPassword
#pragma weak CFHTTPMessageApplyCredentialDictionary
#pragma weak kCFHTTPAuthenticationPassword
#pragma weak kCFHTTPAuthenticationUsername
