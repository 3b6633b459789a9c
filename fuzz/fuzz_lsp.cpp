// Any bytes as the message stream a client sends, after an initialize and a document opened:
// framing, JSON, methods and parameters of every shape. Checks that the server never throws or
// crashes, that everything it sends is a JSON-RPC 2.0 object, that each answer to a request has
// exactly one of a result and an error, and that it answers every request it read (before exit
// and shutdown's refusals alike).
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "lsp/json_rpc.h"
#include "lsp/server.h"
#include "platform/memory_file_system.h"

namespace {
using json = nlohmann::json;

void check(const std::string& content) {
    const json message = json::parse(content, nullptr, false);
    if (message.is_discarded() || !message.is_object() || message.value("jsonrpc", "") != "2.0") {
        std::abort();
    }
    if (message.contains("id") && !message.contains("method") &&
        message.contains("result") == message.contains("error")) {
        std::abort();
    }
}

std::string framed_json(const json& message) {
    return kova::lsp::framed(message.dump());
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kova::platform::memory_file_system files;
    std::string records;
    for (const char* text : {"Hello", "[R]ead mail", "Caf\x82", "\r\nline\x1a"}) {
        std::string record(text);
        record.resize(161, '\0');
        records += record;
    }
    files.add_file("S/MAIN.STR", records);
    files.add_file("BBSUTL.C",
                   "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MAIN.STR\");\n");
    files.add_file("KOVA.CFG", "1 MSG(\n");
    files.add_file("OBJS.LST", "main.obj\n");
    kova::lsp::language_server server(
        files, {"/p", [](const std::string&) { return false; }, "S", "OBJS.LST", false});
    kova::lsp::message_reader reader;
    reader.feed(framed_json(
        {{"jsonrpc", "2.0"},
         {"id", 0},
         {"method", "initialize"},
         {"params", {{"capabilities", {{"general", {{"positionEncodings", {"utf-8"}}}}}}}}}));
    reader.feed(
        framed_json({{"jsonrpc", "2.0"},
                     {"method", "textDocument/didOpen"},
                     {"params",
                      {{"textDocument",
                        {{"uri", "file:///p/main.c"},
                         {"version", 1},
                         {"text", "  get_stringx(0, 2);\n  MSG(9);\n\tget_stringx(1,"}}}}}}));
    reader.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> out;
    while (auto item = reader.next()) {
        out.clear();
        if (item->what == kova::lsp::message_reader::item::kind::bad_framing) {
            server.handle_bad_framing(item->content, out);
        } else {
            server.handle(item->content, out);
            const auto id = kova::lsp::language_server::request_id(item->content);
            bool answered = !id || server.exited();
            for (const auto& content : out) {
                check(content);
                const json message = json::parse(content);
                answered = answered || (message.contains("id") && !message.contains("method") &&
                                        message["id"].dump() == *id);
            }
            // A request whose id is no number or string is answered with a null id.
            if (!answered) {
                const json request = json::parse(item->content);
                const json& request_id = request["id"];
                if (request_id.is_number_integer() || request_id.is_string()) {
                    std::abort();
                }
            }
        }
        for (const auto& content : out) {
            check(content);
        }
        if (server.exited()) {
            break;
        }
    }
    return 0;
}
