// What failed, for the messages of a run: the message text, the file it concerns (as the user
// wrote it) and the system's reason.
#pragma once

#include <string>
#include <string_view>

namespace kova {

struct failure {
    std::string_view message;  // shown as "(E) message"
    std::string file;          // the file concerned, as written; empty when none
    int error = 0;             // an errno value, or 0 when `reason` tells why
    std::string reason;

    // "file: reason", the detail line of the plain log; empty when there is no file.
    std::string detail() const;
};

}  // namespace kova
