/*
 * Tests the language server in one process, without a transport: JSON text goes into handle() and
 * the messages it puts out are parsed and compared. The first three tests take the parts below the
 * server alone: message framing, positions in a text, and file URIs. The others share a fixture
 * that builds a small project in memory and plays the client. Such a test calls start() for the
 * initialize handshake, opens a buffer, then sends requests or edits. The in-memory files can be
 * changed while the server runs, which is how reloading is tested.
 */
#include "lsp/server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "annotate/annotator.h"
#include "lsp/document.h"
#include "lsp/json_rpc.h"
#include "lsp/uri.h"
#include "platform/memory_file_system.h"
#include "string_files.h"

namespace kova::lsp {
namespace {

using json = nlohmann::json;

// Framing is tested for two things: a message may arrive cut at odd places, and a bad header must
// cost only its own message. So most bad cases put a good "{}" behind the bad part and expect "!"
// followed by "{}".
TEST(JsonRpc, MessagesAreFramedAndBadHeadersSkipped) {
    const std::string hello = R"({"jsonrpc":"2.0","method":"x"})";
    // In the too-long case the body is sent in full, 1 << 20 bytes and then the remaining 67108865
    // - (1 << 20). The good message therefore starts exactly where the announced length ends, and
    // a reader that skipped one byte too many or too few would miss it.
    const struct {
        std::string_view name;
        std::vector<std::string> pieces;  // fed one after the other
        std::vector<std::string> read;    // contents, or "!" for bad framing
    } cases[] = {
        {"one message", {framed(hello)}, {hello}},
        {"two in one piece", {framed(hello) + framed("{}")}, {hello, "{}"}},
        {"split anywhere", {"Content-Len", "gth: 2\r", "\n\r\n{", "}"}, {"{}"}},
        {"other headers",
         {"Content-Type: application/vscode-jsonrpc; charset=utf-8\r\n"
          "content-length: 2\r\n\r\n{}"},
         {"{}"}},
        {"bare line feeds", {"Content-Length: 2\n\n{}"}, {"{}"}},
        {"blank lines between", {"\r\n" + framed("{}") + "\r\n\r\n" + framed("[]")}, {"{}", "[]"}},
        {"no Content-Length, then a good one",
         {"Content-Type: x\r\n\r\n" + framed("{}")},
         {"!", "{}"}},
        {"a length that is no number", {"Content-Length: 1x\r\n\r\n" + framed("{}")}, {"!", "{}"}},
        {"too long, skipped as it comes",
         {"Content-Length: 67108865\r\n\r\n", std::string(1 << 20, 'x'),
          std::string(67108865 - (1 << 20), 'y') + framed("{}")},
         {"!", "{}"}},
        {"headers that never end", {std::string(70000, 'h') + "\r\n"}, {"!"}},
        {"an incomplete body waits", {"Content-Length: 5\r\n\r\n{}"}, {}},
    };
    for (const auto& c : cases) {
        // A new reader for each case, since bytes left waiting by one case, such as the incomplete
        // body, would otherwise run into the next.
        message_reader reader;
        std::vector<std::string> read;
        for (const auto& piece : c.pieces) {
            reader.feed(piece);
            // Drained after each piece, because one piece can complete several messages or none.
            // With "Content-Len" fed first, next() returns nothing and the reader has to keep
            // those bytes for the next piece.
            while (auto item = reader.next()) {
                read.push_back(item->what == message_reader::item::kind::content ? item->content
                                                                                 : "!");
            }
        }
        EXPECT_EQ(read, c.read) << c.name;
    }
}

// The literal is split before "b" because b is a hexadecimal digit and would be taken into the
// escape \xa9. The byte offsets used below are: a 0, é 1 to 2, b 3, LF 4, emoji 5 to 8, x 9, CR LF
// 10 to 11, y 12, CR 13, z 14, end 15.
TEST(TextDocument, PositionsInUtf16OrUtf8AndTheProtocolsLineEnds) {
    // "é" is 2 bytes and 1 unit, "😀" 4 bytes and 2 units; lines end in LF, CR LF and a lone CR.
    text_document text(
        "a\xc3\xa9"
        "b\n\xf0\x9f\x98\x80x\r\ny\rz",
        1);
    // Three line ends make four lines; CR LF counts once, and the lone CR ends the line holding y.
    EXPECT_EQ(text.line_count(), 4u);
    EXPECT_EQ(text.line(1), "\xf0\x9f\x98\x80x");
    EXPECT_EQ(text.line(2), "y");
    const struct {
        position at;
        position_encoding encoding;
        std::size_t offset;
    } cases[] = {
        {{0, 2}, position_encoding::utf16, 3},  // behind é
        {{0, 3}, position_encoding::utf8, 3},
        {{1, 2}, position_encoding::utf16, 9},    // behind the emoji
        {{1, 1}, position_encoding::utf16, 5},    // inside the pair: the emoji's start
        {{1, 99}, position_encoding::utf16, 10},  // past the line's end: its end
        {{2, 1}, position_encoding::utf16, 13},
        {{3, 1}, position_encoding::utf8, 15},
        {{9, 0}, position_encoding::utf16, 15},  // past the last line: the text's end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text.offset_of(c.at, c.encoding), c.offset) << c.at.line << ":" << c.at.character;
    }
    // The way back from an offset depends on the encoding too: offset 9 is behind the emoji, which
    // is 2 units in UTF-16 and 4 bytes in UTF-8.
    EXPECT_EQ(text.position_of(9, position_encoding::utf16).character, 2u);
    EXPECT_EQ(text.position_of(9, position_encoding::utf8).character, 4u);
    // The range runs from offset 9 to 12 and so takes out "x\r\n", line end included. The inserted
    // "!\n" brings its own line end, which keeps y on a line of its own.
    text.replace({1, 2}, {2, 0}, "!\n", position_encoding::utf16);
    EXPECT_EQ(text.text(),
              "a\xc3\xa9"
              "b\n\xf0\x9f\x98\x80!\ny\rz");
    EXPECT_EQ(utf16_length("\xf0\x9f\x98\x80\xff"), 3u);  // a malformed byte counts as one
    // The byte 0x82 can only continue a UTF-8 sequence, and none has begun here.
    EXPECT_FALSE(is_utf8("caf\x82"));
}

TEST(Uri, FileUrisAndPaths) {
    // The "?" stands in for a missing result, so a URI that is wrongly refused shows up as a
    // failed comparison.
    EXPECT_EQ(path_of_uri("file:///home/me/a%20b.c").value_or("?"), "/home/me/a b.c");
    // The slash in front of a drive letter belongs to the URI and is dropped, while the one in
    // front of /home is the path's root and stays.
    EXPECT_EQ(path_of_uri("file:///C:/proj/MAIN.C").value_or("?"), "C:/proj/MAIN.C");
    // A host in the URI becomes the server of a UNC path.
    EXPECT_EQ(path_of_uri("file://server/share/x.c").value_or("?"), "//server/share/x.c");
    EXPECT_FALSE(path_of_uri("https://example.org/x.c"));
    // An escape that is not two hexadecimal digits refuses the whole URI instead of being passed
    // through.
    EXPECT_FALSE(path_of_uri("file:///bad%zz"));
    EXPECT_EQ(uri_of_path("/home/me/a b.c"), "file:///home/me/a%20b.c");
    // Backslashes become slashes, and the drive path gets the extra slash that the other direction
    // takes off.
    EXPECT_EQ(uri_of_path("C:\\proj\\MAIN.C"), "file:///C:/proj/MAIN.C");
    EXPECT_EQ(absolute_path("/p", "./src/x.c"), "/p/src/x.c");
    EXPECT_EQ(absolute_path("/p", "/q/x.c"), "/q/x.c");
}

// A project in memory: MAIN.STR (string file 0, 40 records, record 12 "[R]ead mail") and
// MENU.STR (1, with the alias MENU_MSG(), and a client that talks to the server.
struct lsp_fixture : ::testing::Test {
    // Declared before the server, which works on this same object, so it is destroyed after it.
    // Tests add files here later and expect the server to see them.
    platform::memory_file_system files;
    std::unique_ptr<language_server> server;
    std::vector<json> sent;  // everything the server sent, in order
    // Each request takes a fresh id, so its answer can be told from other messages.
    int next_id = 1;

    lsp_fixture() {
        std::vector<std::string> texts;
        for (int n = 1; n <= 40; ++n) {
            // Record numbers start at 1. Record 12 is the text the tests search for, record 3
            // holds a code page 437 byte to be converted, and the others are "M" with their
            // number, so a wrong record is seen at once.
            texts.push_back(n == 12 ? "[R]ead mail" : n == 3 ? "Caf\x82" : "M" + std::to_string(n));
        }
        files.add_file("S/MAIN.STR", testing::headerless_string_file(texts));
        files.add_file("S/MENU.STR", testing::string_file_with_header(16, {"Files", "Mail box"}));
        // These calls tie the string file numbers 0 and 1 to their names; without them a
        // get_stringx call would have no file to look in.
        files.add_file("BBSUTL.C",
                       "set_strings_fn(0, \"MAIN.STR\");\nset_strings_fn(1, \"MENU.STR\");\n");
        // The alias is written with its opening parenthesis and belongs to string file 1, so
        // MENU_MSG(2) means record 2 of MENU.STR.
        files.add_file("KOVA.CFG", "1 MENU_MSG(\n");
        // main.c is listed but not put into the file system: it exists only as a buffer the tests
        // open. other.c is there only as a file, so a search has to look in both places.
        files.add_file("OBJS.LST", "main.obj other.obj\n");
        files.add_file("other.c", "  x = get_stringx(0, 12);\n  y = get_stringx(0, 5);\n");
        server = std::make_unique<language_server>(
            files, server_environment{"/p", [](const std::string&) { return false; }, "S",
                                      "OBJS.LST", false});
    }

    // Passes one message to the server and returns what it put out for that message alone. One
    // message may bring none, one or several back. They are also kept in sent, for tests that need
    // something a helper has dropped.
    std::vector<json> send(const json& message) {
        std::vector<std::string> out;
        server->handle(message.dump(), out);
        std::vector<json> answers;
        for (const auto& content : out) {
            // The parser throws on text that is no JSON, so malformed output from the server fails
            // the test here.
            answers.push_back(json::parse(content));
            sent.push_back(answers.back());
        }
        return answers;
    }
    json request(const std::string& method, const json& params) {
        const int id = next_id++;
        for (const auto& answer :
             send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}})) {
            // The server sends requests of its own, which have a "method" as well as an id.
            // Leaving those out keeps one from being taken for the answer, even if the ids were
            // equal.
            if (answer.contains("id") && answer["id"] == id && !answer.contains("method")) {
                return answer;
            }
        }
        // This marks the test as failed but does not stop it; the caller goes on with a null
        // value.
        ADD_FAILURE() << "no answer to " << method;
        return {};
    }
    // A notification has no id and gets no answer, so what is returned here is what the server
    // sends of its own accord, such as diagnostics.
    std::vector<json> notify(const std::string& method, const json& params) {
        return send({{"jsonrpc", "2.0"}, {"method", method}, {"params", params}});
    }
    // The handshake has to come before other requests, which are refused until then. What the
    // server sends during it is not returned and can only be found in sent.
    void start(const json& capabilities = json::object()) {
        request("initialize", {{"capabilities", capabilities}});
        notify("initialized", json::object());
    }
    static json document(const std::string& uri) { return {{"uri", uri}}; }
    static json at(int line, int character) { return {{"line", line}, {"character", character}}; }
    // Opens the buffer as version 1, which is why the edits in the tests count on from 2. The
    // diagnostics published for the new text are returned.
    std::vector<json> open(const std::string& uri, const std::string& text) {
        return notify("textDocument/didOpen",
                      {{"textDocument",
                        {{"uri", uri}, {"languageId", "c"}, {"version", 1}, {"text", text}}}});
    }
    json hints(const std::string& uri) {
        return request("textDocument/inlayHint",
                       {{"textDocument", document(uri)},
                        {"range", {{"start", at(0, 0)}, {"end", at(999, 0)}}}})["result"];
    }
    static std::vector<std::string> labels(const json& hints) {
        std::vector<std::string> found;
        for (const auto& hint : hints) {
            found.push_back(std::to_string(hint["position"]["line"].get<int>()) + ":" +
                            std::to_string(hint["position"]["character"].get<int>()) + " " +
                            hint["label"].get<std::string>());
        }
        return found;
    }
    // Collects the diagnostics as start line and message, passing over other messages. An empty
    // result can mean an empty list was published or nothing was, so a test that cares has to look
    // at the notices themselves.
    static std::vector<std::string> messages_of(const std::vector<json>& notices) {
        std::vector<std::string> found;
        for (const auto& notice : notices) {
            // Answers have no "method"; value() then gives the empty string.
            if (notice.value("method", "") == "textDocument/publishDiagnostics") {
                for (const auto& diagnostic : notice["params"]["diagnostics"]) {
                    found.push_back(
                        std::to_string(diagnostic["range"]["start"]["line"].get<int>()) + " " +
                        diagnostic["message"].get<std::string>());
                }
            }
        }
        return found;
    }
};

constexpr const char* main_uri = "file:///p/main.c";

TEST_F(lsp_fixture, InlayHintsFollowTheBufferAsItIsEdited) {
    start();
    open(main_uri,
         "int main(void)\n{\n    puts(get_stringx(0, 12));\n"
         "    /* get_stringx(0, 1) in a comment */ s = \"get_stringx(0, 2)\";\n"
         "x = MENU_MSG(0x2); old_get_stringx(0, 3); get_stringx(0, n);\n"
         "    puts(get_stringx(0, 3)); /* Caf\xc3\xa9 */\n}\n");
    EXPECT_EQ(labels(hints(main_uri)),
              (std::vector<std::string>{"2:29 (12): [R]ead mail", "4:60 (2): Mail box",
                                        "5:39 (3): Caf\xc3\xa9"}));
    // A line put in before the first call: every hint moves with its line.
    notify("textDocument/didChange", {{"textDocument", {{"uri", main_uri}, {"version", 2}}},
                                      {"contentChanges",
                                       {{{"range", {{"start", at(2, 0)}, {"end", at(2, 0)}}},
                                         {"text", "\tget_stringx(1,1);\n"}}}}});
    // The inserted line is 18 characters long with its tab counted as one, so its hint stands at
    // 18, and the older hints move down a line with their characters unchanged.
    EXPECT_EQ(labels(hints(main_uri)),
              (std::vector<std::string>{"2:18 (1): Files", "3:29 (12): [R]ead mail",
                                        "5:60 (2): Mail box", "6:39 (3): Caf\xc3\xa9"}));
    // An earlier annotation in the buffer is left as it is; the whole buffer replaced.
    notify("textDocument/didChange",
           {{"textDocument", {{"uri", main_uri}, {"version", 3}}},
            {"contentChanges", {{{"text", "  get_stringx(0, 40);\n  // KOVA (40): old\n"}}}}});
    // The change had no range and so replaced the whole buffer. The hint shows the catalogue's
    // M40, whatever the old annotation says.
    EXPECT_EQ(labels(hints(main_uri)), (std::vector<std::string>{"0:21 (40): M40"}));
}

TEST_F(lsp_fixture, DiagnosticsInTheChecksWords) {
    start();
    const auto published = open(main_uri,
                                "  a = get_stringx(0, 99);\n  b = get_stringx(0, n);\n"
                                "  c = get_stringx(7, 1);\n  d = get_stringx(25, 1);\n"
                                "  e = MENU_MSG(3);\n  f = get_stringx(0, 0x63);\n"
                                "  /* get_stringx(0, 98) */\n");
    EXPECT_EQ(messages_of(published),
              (std::vector<std::string>{
                  "0 get_stringx(0, 99): record 99 does not exist, string file 0 (MAIN.STR) has 40 "
                  "records",
                  "2 get_stringx(7, 1): string file 7 is not registered or was dropped",
                  "3 get_stringx(25, 1): string file 25 cannot exist (0 to 19)",
                  "4 MENU_MSG(3): record 3 does not exist, string file 1 (MENU.STR) has 2 records",
                  "5 get_stringx(0, 0x63): record 99 does not exist, string file 0 (MAIN.STR) has "
                  "40 records"}));
    // Mended, the diagnostics go.
    const auto mended = notify("textDocument/didChange",
                               {{"textDocument", {{"uri", main_uri}, {"version", 2}}},
                                {"contentChanges", {{{"text", "  a = get_stringx(0, 9);\n"}}}}});
    EXPECT_EQ(messages_of(mended), std::vector<std::string>{});
    // Stops the test here if nothing was published, as back() must not be called on an empty
    // vector.
    ASSERT_FALSE(mended.empty());
    // The client keeps the old diagnostics until a new list arrives, so an empty one has to be
    // sent; silence would leave them standing.
    EXPECT_EQ(mended.back()["params"]["diagnostics"], json::array());
}

TEST_F(lsp_fixture, HoverCompletionAndReferences) {
    start();
    open(
        main_uri,
        "  puts(get_stringx(0, 12));\n  puts(get_stringx(0, mail\n  MENU_MSG(\n  get_stringx(0, 1");
    // Character 10 lies inside the name get_stringx, which starts at 7, so the hover works on the
    // name as well as on the arguments.
    const json hover = request("textDocument/hover",
                               {{"textDocument", document(main_uri)}, {"position", at(0, 10)}});
    EXPECT_EQ(hover["result"]["contents"]["value"],
              "**string file 0 (MAIN.STR)**, record 12\n\n[R]ead mail\n\n```c\n  // KOVA (12): "
              "[R]ead mail\n```");
    // In the white space before the call the result is null, which is an answer and not an error.
    EXPECT_EQ(request("textDocument/hover",
                      {{"textDocument", document(main_uri)}, {"position", at(0, 1)}})["result"],
              nullptr);
    // Returns each proposal as its label and the text it would insert. Only the number is
    // inserted, while the label also shows the record's text.
    const auto completed = [&](int line, int character) {
        std::vector<std::string> found;
        const json result = request(
            "textDocument/completion",
            {{"textDocument", document(main_uri)}, {"position", at(line, character)}})["result"];
        for (const auto& item : result["items"]) {
            found.push_back(item["label"].get<std::string>() + " -> " +
                            item["textEdit"]["newText"].get<std::string>());
        }
        return found;
    };
    // A word is looked for in the texts of the call's own string file: "Mail box" would match too,
    // but it belongs to file 1.
    EXPECT_EQ(completed(1, 26), std::vector<std::string>{"12: [R]ead mail -> 12"});  // "mail"
    EXPECT_EQ(completed(2, 11), (std::vector<std::string>{"1: Files -> 1", "2: Mail box -> 2"}));
    // Digits are matched with the start of the record number, so typing 1 offers 1 and 10 to 19
    // but not 21 or 31.
    EXPECT_EQ(completed(3, 18),
              (std::vector<std::string>{"1: M1 -> 1", "10: M10 -> 10", "11: M11 -> 11",
                                        "12: [R]ead mail -> 12", "13: M13 -> 13", "14: M14 -> 14",
                                        "15: M15 -> 15", "16: M16 -> 16", "17: M17 -> 17",
                                        "18: M18 -> 18", "19: M19 -> 19"}));
    EXPECT_EQ(completed(0, 3), std::vector<std::string>{});  // not in a record argument
    // Every call of record 12 in the listfile's sources: the open buffer and other.c on disk.
    const json found =
        request("textDocument/references", {{"textDocument", document(main_uri)},
                                            {"position", at(0, 20)},
                                            {"context", {{"includeDeclaration", true}}}})["result"];
    std::vector<std::string> places;
    for (const auto& location : found) {
        places.push_back(location["uri"].get<std::string>() + ":" +
                         std::to_string(location["range"]["start"]["line"].get<int>()));
    }
    // The call of record 5 in other.c is not listed, and main.c is found through its open buffer.
    EXPECT_EQ(places, (std::vector<std::string>{"file:///p/main.c:0", "file:///p/other.c:0"}));
}

TEST_F(lsp_fixture, CodeActionsWriteOrRemoveTheAnnotationsAsARunWould) {
    start();
    // The buffer has CR LF line ends and an annotation that is out of date, to show that new lines
    // take the buffer's line ends and that the old annotation is not kept.
    const std::string buffer =
        "  puts(get_stringx(0, 12));\r\n  // KOVA (5): stale\r\n  x(MENU_MSG(1));\r\n";
    open(main_uri, buffer);
    const json actions = request("textDocument/codeAction",
                                 {{"textDocument", document(main_uri)},
                                  {"range", {{"start", at(0, 0)}, {"end", at(0, 0)}}},
                                  {"context", {{"diagnostics", json::array()}}}})["result"];
    // Stops the test if an action is missing, since both are taken by index below.
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0]["title"], "Write KOVA annotations");
    EXPECT_EQ(actions[1]["title"], "Remove KOVA annotations");
    const auto new_text = [&](const json& action) {
        const json& edits = action["edit"]["changes"][main_uri];
        EXPECT_EQ(edits.size(), 1u);
        EXPECT_EQ(edits[0]["range"]["start"], at(0, 0));
        EXPECT_EQ(edits[0]["range"]["end"], at(3, 0));
        return edits[0]["newText"].get<std::string>();
    };
    // The engine over the same bytes with the same catalogue: what a run writes.
    slot_table slots{};
    // The table is filled by hand to match what the fixture's BBSUTL.C and KOVA.CFG tell the
    // server; if one changes, the other has to follow.
    slots[0].name = "MAIN.STR";
    slots[1].name = "MENU.STR";
    slots[1].alias = "MENU_MSG(";
    string_store store(files);
    store.open_string_file(0, "S", "MAIN.STR");
    store.open_string_file(1, "S", "MENU.STR");
    EXPECT_EQ(new_text(actions[0]), source_annotator({slots, store, 2}, {}).annotate(buffer).bytes);
    // Spelled out as well, because the comparison with the engine alone would pass if both were
    // wrong in the same way.
    EXPECT_EQ(new_text(actions[0]),
              "  puts(get_stringx(0, 12));\r\n  // KOVA (12): [R]ead mail\r\n  x(MENU_MSG(1));\r\n "
              " // KOVA (1): Files\r\n");
    // Removing takes out the old annotation line together with its line end and leaves the calls
    // as they were.
    EXPECT_EQ(new_text(actions[1]), "  puts(get_stringx(0, 12));\r\n  x(MENU_MSG(1));\r\n");
    // A text the engine writes in code page 437 reaches the editor as its UTF-8 characters.
    open("file:///p/cafe.c", "  get_stringx(0, 3);\n");
    const json cafe = request("textDocument/codeAction",
                              {{"textDocument", document("file:///p/cafe.c")},
                               {"range", {{"start", at(0, 0)}, {"end", at(0, 0)}}},
                               {"context", {{"diagnostics", json::array()}}}})["result"];
    // This buffer ends its line with a bare LF, and so does the added line.
    EXPECT_EQ(cafe[0]["edit"]["changes"]["file:///p/cafe.c"][0]["newText"],
              "  get_stringx(0, 3);\n  // KOVA (3): Caf\xc3\xa9\n");
    // Asked for quick fixes only, there are none; asked for source actions, both.
    for (const auto& [only, count] :
         {std::pair{json::array({"quickfix"}), 0u}, {json::array({"source"}), 2u}}) {
        // Kinds of code action form a tree, so asking for "source" also takes in the kinds below
        // it.
        const json asked =
            request("textDocument/codeAction",
                    {{"textDocument", document(main_uri)},
                     {"range", {{"start", at(0, 0)}, {"end", at(0, 0)}}},
                     {"context", {{"diagnostics", json::array()}, {"only", only}}}})["result"];
        EXPECT_EQ(asked.size(), count) << only.dump();
    }
}

TEST_F(lsp_fixture, AChangedStringFileIsLoadedAgainAndTheClientAskedToRefresh) {
    start({{"workspace",
            {{"inlayHint", {{"refreshSupport", true}}},
             {"didChangeWatchedFiles", {{"dynamicRegistration", true}}}}}});
    // Searched in sent, because start() drops what came back during the handshake.
    const bool registered = std::any_of(sent.begin(), sent.end(), [](const json& message) {
        return message.value("method", "") == "client/registerCapability";
    });
    EXPECT_TRUE(registered);
    open(main_uri, "  puts(get_stringx(1, 3));\n");
    // MENU.STR has only two records so far, so record 3 gives no hint yet.
    EXPECT_EQ(labels(hints(main_uri)), std::vector<std::string>{});
    files.add_file("S/MENU.STR",
                   testing::string_file_with_header(16, {"Files", "Mail box", "Bulletins"}));
    const auto answers = notify("workspace/didChangeWatchedFiles",
                                {{"changes", {{{"uri", "file:///p/S/MENU.STR"}, {"type", 2}}}}});
    // The buffer was not edited, yet the diagnostic for record 3 has to go once the file holds it.
    EXPECT_EQ(messages_of(answers), std::vector<std::string>{});
    // Hints are fetched by the client, not sent to it, so after a reload the server can only ask
    // for them to be fetched again.
    EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [](const json& message) {
        return message.value("method", "") == "workspace/inlayHint/refresh";
    }));
    EXPECT_EQ(labels(hints(main_uri)), std::vector<std::string>{"0:26 (3): Bulletins"});
}

// A client that watches no files: the next edit finds the string file changed.
TEST_F(lsp_fixture, AnEditAfterAStringFileChangedSeesTheNewTexts) {
    // No capabilities are announced and no file notification is sent below, so the edit is the
    // only occasion for noticing the new file.
    start();
    open(main_uri, "  puts(get_stringx(1, 3));\n");
    EXPECT_EQ(labels(hints(main_uri)), std::vector<std::string>{});
    files.add_file("S/MENU.STR",
                   testing::string_file_with_header(16, {"Files", "Mail box", "Bulletins"}));
    // The edit only adds an empty line; the call stays the same, so a new hint can come only from
    // the string file having been read again.
    const auto answers =
        notify("textDocument/didChange",
               {{"textDocument", {{"uri", main_uri}, {"version", 2}}},
                {"contentChanges", {{{"text", "  puts(get_stringx(1, 3));\n\n"}}}}});
    EXPECT_EQ(messages_of(answers), std::vector<std::string>{});
    EXPECT_EQ(labels(hints(main_uri)), std::vector<std::string>{"0:26 (3): Bulletins"});
}

// Whatever comes, the answer is the protocol's, and the server goes on.
TEST_F(lsp_fixture, MalformedMessagesGetTheProtocolsAnswers) {
    // Sends raw text, since send() could not carry broken JSON. Gives 0 when nothing came back,
    // the code of an error, or 1 for an answer without one.
    const auto error_of = [&](const std::string& content) {
        std::vector<std::string> out;
        server->handle(content, out);
        if (out.empty()) {
            return 0;
        }
        const json answer = json::parse(out.back());
        return answer.contains("error") ? answer["error"]["code"].get<int>() : 1;
    };
    // Sent before the handshake on purpose: a request is refused with -32002, while the
    // notification after it is dropped without a word, as a notification may not be answered.
    EXPECT_EQ(error_of(R"({"jsonrpc":"2.0","id":1,"method":"textDocument/hover","params":{}})"),
              -32002);
    EXPECT_EQ(error_of(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{}})"), 0);
    start();
    const struct {
        std::string_view name;
        std::string content;
        int answer;  // an error code; 0 for no answer, 1 for a result
    } cases[] = {
        {"no JSON", "{\"jsonrpc\":", -32700},
        {"not an object", "[1, 2]", -32600},
        {"an id that is an object", R"({"jsonrpc":"2.0","id":{},"method":"shutdown"})", -32600},
        {"a method that is no string", R"({"jsonrpc":"2.0","id":2,"method":7})", -32600},
        {"an unknown method",
         R"({"jsonrpc":"2.0","id":3,"method":"textDocument/rename","params":{}})", -32601},
        {"an unknown notification", R"({"jsonrpc":"2.0","method":"$/setTrace","params":{}})", 0},
        {"a document not open",
         R"({"jsonrpc":"2.0","id":4,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///x.c"},"position":{"line":0,"character":0}}})",
         -32602},
        {"params of the wrong type",
         R"({"jsonrpc":"2.0","id":5,"method":"textDocument/hover","params":{"textDocument":7}})",
         -32602},
        {"a change to a document not open",
         R"({"jsonrpc":"2.0","method":"textDocument/didChange","params":{"textDocument":{"uri":"file:///x.c"},"contentChanges":[]}})",
         0},
        {"a response from the client", R"({"jsonrpc":"2.0","id":"kova-1","result":null})", 0},
        {"initialize again", R"({"jsonrpc":"2.0","id":6,"method":"initialize","params":{}})",
         -32600},
        {"a negative position",
         R"({"jsonrpc":"2.0","id":7,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///p/main.c"},"position":{"line":-1,"character":0}}})",
         -32602},
        {"a position past the end",
         R"({"jsonrpc":"2.0","id":8,"method":"textDocument/hover","params":{"textDocument":{"uri":"file:///p/main.c"},"position":{"line":900,"character":900}}})",
         1},
    };
    // The position cases need this document open; otherwise they would fail for the missing
    // document and not for the position.
    open(main_uri, "  get_stringx(0, 1);\n");
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(c.content), c.answer) << c.name;
    }
    EXPECT_EQ(labels(hints(main_uri)), std::vector<std::string>{"0:20 (1): M1"});  // still serving
    EXPECT_EQ(request("shutdown", nullptr)["result"], nullptr);
    // After shutdown a request is refused as invalid, -32600, and no longer as uninitialized.
    EXPECT_EQ(error_of(R"({"jsonrpc":"2.0","id":9,"method":"textDocument/hover","params":{}})"),
              -32600);
    // shutdown alone does not end the server; it waits for the exit notification.
    EXPECT_FALSE(server->exited());
    notify("exit", nullptr);
    EXPECT_TRUE(server->exited());
    // The status is 0 because shutdown came before exit; the protocol asks for 1 when it did not.
    EXPECT_EQ(server->exit_status(), 0);
}

}  // namespace
}  // namespace kova::lsp
