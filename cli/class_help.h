// What `help NAME` says beyond what a class registers: the arguments of its
// messages and a one-line meaning of each message and attribute. The
// registration gives names and types only; these texts belong to the
// classes norv knows (trell.xfer), and a name without one is listed bare.
#pragma once

#include <string>

namespace norv_cli {

struct MemberHelp {
    const char* arguments;  // messages: "[URL [FILE|matrix]]"; attributes: ""
    const char* meaning;
};

// Null when there is no text for that member of that class.
const MemberHelp* message_help(const std::string& classname, const std::string& message);
const MemberHelp* attribute_help(const std::string& classname, const std::string& attribute);

}  // namespace norv_cli
