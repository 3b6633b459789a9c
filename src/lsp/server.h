// The language server: the editor's view of a project's string calls, from the same catalogue
// and the same engine as a run, over the open buffers as they are being edited. It shows each
// call's text beside it (inlay hints), tells a call's string on hover, reports calls of strings
// that do not exist (the check's words), completes record numbers from the string file's texts,
// finds every call of a record, and offers the edit that writes (or removes) the annotations as
// a run would.
//
// The server is a function of the messages it is given and the files it reads: the loop that
// reads standard input and writes standard output is `serve`.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/annotation_line.h"
#include "annotate/code_calls.h"
#include "catalogue/registration.h"
#include "catalogue/string_store.h"
#include "lsp/document.h"
#include "platform/file_system.h"

namespace kova::lsp {

// Where the server runs: the directory it was started in, how to move to the client's
// workspace folder, and what the command line said.
struct server_environment {
    std::string working_directory;  // absolute, with '/' or '\' between its names
    // Makes `path` the current directory; false when it cannot be entered.
    std::function<bool(const std::string& path)> enter_directory;
    std::optional<std::string> string_directory;  // kova --lsp PATH [LISTFILE]
    std::optional<std::string> listfile;
    bool utf8 = false;  // --utf8 on the command line
};

class language_server {
public:
    language_server(platform::file_system& files, server_environment environment);
    ~language_server();

    // Handles one message's content; the messages to send (contents without their headers)
    // are appended to `out`.
    void handle(std::string_view content, std::vector<std::string>& out);
    // A message whose content could not be framed (no Content-Length, say).
    void handle_bad_framing(std::string_view why, std::vector<std::string>& out);
    // Answers a request that is cancelled before it was handled.
    void cancel(std::string_view content, std::vector<std::string>& out);
    // The request id that a "$/cancelRequest" content cancels, as JSON text, if it is one.
    static std::optional<std::string> cancelled_id(std::string_view content);
    // The id of a request content, as JSON text, if it is one.
    static std::optional<std::string> request_id(std::string_view content);

    bool exited() const { return exited_; }
    // The exit status: 0 after shutdown, 1 when the client ended without it.
    int exit_status() const { return shut_down_ ? 0 : 1; }

private:
    struct state;
    std::unique_ptr<state> state_;
    bool exited_ = false;
    bool shut_down_ = false;
};

}  // namespace kova::lsp
