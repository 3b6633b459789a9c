// The language server's loop over standard input and output.
#pragma once

#include "lsp/server.h"
#include "platform/standard_streams.h"

namespace kova::lsp {

// Reads messages until "exit" or the input's end and answers them; the exit status. Input is
// read on a thread of its own, so that a request that is cancelled before its turn comes is
// answered as cancelled instead of being worked out.
int serve(language_server& server, platform::standard_streams& streams);

}  // namespace kova::lsp
