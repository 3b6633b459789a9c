/*
 * Answers one protocol message at a time: handle parses it, checks its shape and the server's
 * stage, passes it to a method of the state and appends whatever is to be sent, already
 * serialised, to the caller's list. The state holds the open documents, the loaded catalogue and
 * what the client said it supports. A catalogue load raises a generation number and an edit resets
 * the document's own, so calls found in a text are worked out again only when either has changed.
 * Methods refuse by throwing, and handle turns that into an error response for a request and into
 * silence for a notification. Apart from exit, nothing is served before initialize, which also
 * loads the catalogue.
 */
#include "lsp/server.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "annotate/annotator.h"
#include "common/dos_text.h"
#include "common/settings.h"
#include "common/text.h"
#include "console/messages.h"
#include "lsp/uri.h"
#include "platform/dos_path.h"
#include "walk/jobs.h"

namespace kova::lsp {

using json = nlohmann::json;

namespace {
// The protocol's error codes.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;
constexpr int server_not_initialized = -32002;
constexpr int request_cancelled = -32800;

// The most records one completion lists: the rest come as more is typed.
constexpr std::size_t most_completions = 100;

// Text for the protocol, which carries UTF-8 only: well-formed sequences as they are, any other
// byte taken as code page 437 (the string files' character set).
std::string as_utf8(std::string_view bytes) {
    if (is_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string text;
    for (std::size_t at = 0; at < bytes.size();) {
        // A length of 0 means that no well-formed sequence begins here. The bytes 41 82 hex thus
        // give "A" and then "é", which is 82 in code page 437.
        const std::size_t length = utf8_sequence_at(bytes, at);
        text += length != 0 ? std::string(bytes.substr(at, length))
                            : cp437_to_utf8(bytes.substr(at, 1));
        // At least one byte is passed over each time, or the loop would stay on a malformed byte
        // for good.
        at += std::max<std::size_t>(length, 1);
    }
    return text;
}

std::string dumped(const json& message) {
    // Malformed UTF-8 is replaced instead of throwing. Error responses are built inside handle's
    // catch blocks, where a throw would leave handle altogether. The -1 puts the message on one
    // line.
    return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

json response(const json& id, json result) {
    // The result is present even when it is null, which is how shutdown and a hover over nothing
    // are answered.
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

json error_response(const json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

json notification(std::string_view method, json params) {
    // Without an id the client sends no answer.
    return {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

// A request the handlers refuse, with the protocol's code.
struct request_error {
    // Thrown by the state's methods and caught in handle. It does not derive from std::exception,
    // so it needs a catch clause of its own there.
    int code;
    std::string message;
};

}  // namespace

// One open buffer and what was worked out from it, kept until it changes.
struct open_document {
    text_document text;
    // 0 means never or no longer valid: generations start at 1 and only grow, so it matches none
    // of them.
    std::uint64_t analysed_for = 0;  // the catalogue generation and edit it was worked out for
    std::vector<code_call> calls;
};

// What the server remembers between messages. It is usable only after initialize has filled in the
// settings and loaded the catalogue; until then handle keeps requests away from it. The file
// system is held by reference and must outlive it.
struct language_server::state {
    state(platform::file_system& files, server_environment environment)
        : files(files), environment(std::move(environment)), store(files) {}

    platform::file_system& files;
    server_environment environment;
    bool initialized = false;
    // UTF-16 is the protocol's default and stays in force unless the client offers UTF-8.
    position_encoding encoding = position_encoding::utf16;
    // This flag and the next two stay false unless initialize finds the ability among the client's
    // capabilities. They guard messages and fields that other clients may not understand.
    bool hint_refresh = false;
    bool watch_registration = false;
    bool diagnostics_versions = false;

    // The catalogue, loaded as a run loads it.
    std::string string_directory;
    std::string listfile;
    annotation_options options;
    slot_table slots{};
    string_store store;
    // Slots from 0 up to this number are the ones looked at; it is 0 after a failed load, which
    // turns off hints and completion.
    int name_count = 0;
    std::vector<failure> load_messages;
    std::uint64_t generation = 1;  // counts catalogue loads and edits
    // Numbers the requests sent to the client, "kova-1", "kova-2" and so on, whatever their
    // method, so that no two share an id.
    int next_request = 1;

    // Keyed by the URI as the client spells it, which is also the spelling used when publishing.
    // References to entries stay valid while other documents are opened or closed.
    std::map<std::string, open_document> documents;

    // Built at each use, so that it takes the slots and the count as they stand at that moment.
    catalogue_view catalogue() const { return {slots, store, name_count}; }

    void load_catalogue();
    // The files the catalogue was loaded from, and what stood at each name then: a client
    // that watches no files still sees a string file changed at its next edit.
    std::vector<std::pair<std::string, std::optional<platform::file_identity>>> loaded_from;
    std::optional<platform::file_identity> identity_of(const std::string& path) const;
    bool catalogue_changed() const;
    open_document& document(const json& params);
    const std::vector<code_call>& calls_of(open_document& document);
    std::size_t offset_in(const open_document& document, const json& position) const;
    json range_of(const text_document& text, std::size_t begin, std::size_t end) const;

    json initialize(const json& params);
    void initialized_notice(std::vector<std::string>& out);
    json inlay_hints(const json& params);
    json hover(const json& params);
    json completion(const json& params);
    json references(const json& params);
    json code_actions(const json& params);
    json diagnostics_of(open_document& document, const std::string& uri);
    void publish(const std::string& uri, std::vector<std::string>& out);
    void change(const json& params, std::vector<std::string>& out);
    void files_changed(std::vector<std::string>& out);
    std::string shown_text(int slot, int record) const;
    // Every record's text as shown, worked out once a catalogue load.
    const std::vector<std::string>& shown_texts(int slot);
    // One entry for each slot, empty until that slot is first asked for and emptied again by a
    // catalogue load.
    std::array<std::optional<std::vector<std::string>>, string_file_numbers> shown_texts_;
    std::string hint_label(int slot, int record) const;
};

// Starts from nothing each time, so a reload leaves no slot, count or message of the previous load
// behind. Failures do not stop the server: they are collected as messages and the catalogue is
// left with what could be used.
void language_server::state::load_catalogue() {
    slot_table registered{};
    slots = {};
    name_count = 0;
    load_messages.clear();
    if (const auto warning = load_aliases(files, slots)) {
        load_messages.push_back(*warning);
    }
    if (const auto error = load_string_file_names(files, slots, name_count)) {
        load_messages.push_back(*error);
        // The aliases were read into the same table before, so they go too, and no half-loaded
        // catalogue is left.
        slots = {};
        name_count = 0;
    } else {
        registered = slots;  // before the unusable files are dropped: they may come right
        for (auto& warning : check_string_files(store, slots, string_directory)) {
            load_messages.push_back(std::move(warning));
        }
    }
    // Makes the calls kept for every open document stale at once, without touching the documents.
    ++generation;
    shown_texts_ = {};
    loaded_from.clear();
    // These two are compared even if they are missing or could not be read, so that creating or
    // mending one brings a reload.
    std::vector<std::string> names = {"KOVA.CFG", "BBSUTL.C"};
    for (const auto& slot : registered) {
        if (!slot.name.empty()) {
            names.push_back(string_directory + slot.name);
        }
    }
    for (const auto& name : names) {
        const std::string path = platform::resolve_dos_path(files, name);
        // A file that is not there is recorded as well, with no identity, so that its appearing
        // later counts as a change.
        loaded_from.emplace_back(path, identity_of(path));
    }
}

std::optional<platform::file_identity> language_server::state::identity_of(
    const std::string& path) const {
    if (const auto entry = files.status(path, true)) {
        return entry->identity;
    }
    // No identity compares equal to no identity and unequal to any real one: a file that stays
    // missing is no change, while one that appears or vanishes is.
    return std::nullopt;
}

bool language_server::state::catalogue_changed() const {
    // Asks the file system for each name until one differs. It runs at every edit, so it compares
    // identities and reads no contents.
    return std::any_of(loaded_from.begin(), loaded_from.end(), [&](const auto& loaded) {
        return identity_of(loaded.first) != loaded.second;
    });
}

open_document& language_server::state::document(const json& params) {
    // A missing or mistyped member throws a JSON exception here, and an unknown URI throws below,
    // so callers get an open document or do not go on. Handle turns both into invalid params.
    const std::string uri = params.at("textDocument").at("uri").get<std::string>();
    const auto found = documents.find(uri);
    if (found == documents.end()) {
        throw request_error{invalid_params, "document not open: " + uri};
    }
    return found->second;
}

const std::vector<code_call>& language_server::state::calls_of(open_document& document) {
    // Unequal after a catalogue load, which raises the generation, and after an edit, which sets
    // this to 0. The reference returned points into the document and holds only until its next
    // analysis.
    if (document.analysed_for != generation) {
        document.calls = calls_in_code(document.text.text(), catalogue(), true);
        document.analysed_for = generation;
    }
    return document.calls;
}

std::size_t language_server::state::offset_in(const open_document& document,
                                              const json& position) const {
    // Read as signed numbers so that a negative one can be refused; cast directly to size_t, -1
    // would become a huge line number.
    const auto line = position.at("line").get<long long>();
    const auto character = position.at("character").get<long long>();
    if (line < 0 || character < 0) {
        throw request_error{invalid_params, "a position must not be negative"};
    }
    return document.text.offset_of(
        {static_cast<std::size_t>(line), static_cast<std::size_t>(character)}, encoding);
}

json language_server::state::range_of(const text_document& text, std::size_t begin,
                                      std::size_t end) const {
    // Offsets are bytes in the buffer, while the client counts in the agreed encoding, so both
    // ends go through the conversion. The end is exclusive, as in the protocol.
    const position from = text.position_of(begin, encoding);
    const position to = text.position_of(end, encoding);
    return {{"start", {{"line", from.line}, {"character", from.character}}},
            {"end", {{"line", to.line}, {"character", to.character}}}};
}

std::string language_server::state::shown_text(int slot, int record) const {
    // Trimming and escaping work on the record's own bytes, so they come before the conversion to
    // UTF-8.
    return cp437_to_utf8(
        escape_control_bytes(trimmed_record_text(store.read_string(slot, record))));
}

const std::vector<std::string>& language_server::state::shown_texts(int slot) {
    // The slot indexes the array unchecked, so callers pass only one they have found in the slot
    // table.
    auto& texts = shown_texts_[static_cast<std::size_t>(slot)];
    if (!texts) {
        texts.emplace();
        const int count = store.string_count(slot);
        // A negative count would turn into a huge size in the cast; as 0 it reserves nothing, and
        // the loop below does not run either.
        texts->reserve(static_cast<std::size_t>(std::max(count, 0)));
        // Records are numbered from 1, so record n stands at index n - 1 of the result.
        for (int record = 1; record <= count; ++record) {
            texts->push_back(shown_text(slot, record));
        }
    }
    return *texts;
}

std::string language_server::state::hint_label(int slot, int record) const {
    // A copy, because the shared options must keep the configured character set for the
    // annotations that are written into the source.
    annotation_options shown = options;
    shown.utf8 = true;  // the editor shows UTF-8
    return annotation_label(slots[slot].name, record, store.read_string(slot, record), shown);
}

json language_server::state::initialize(const json& params) {
    // Positions in UTF-8 bytes where the client can count them so, else in UTF-16 units.
    const json* general = nullptr;
    // Each member is tested with contains before it is indexed, since indexing a const JSON object
    // by a missing key is undefined. Members of an unexpected type are mostly passed over, so that
    // an unusual client can still start.
    if (params.contains("capabilities") && params["capabilities"].is_object()) {
        const json& capabilities = params["capabilities"];
        if (capabilities.contains("general") && capabilities["general"].is_object()) {
            general = &capabilities["general"];
        }
        const json workspace = capabilities.value("workspace", json::object());
        if (workspace.is_object()) {
            const json hints = workspace.value("inlayHint", json::object());
            // Stays false if the member is missing. If it is there but not a boolean, value throws
            // and the initialize request is answered with invalid params.
            hint_refresh = hints.is_object() && hints.value("refreshSupport", false);
            const json watched = workspace.value("didChangeWatchedFiles", json::object());
            watch_registration = watched.is_object() && watched.value("dynamicRegistration", false);
        }
        const json text = capabilities.value("textDocument", json::object());
        if (text.is_object()) {
            const json published = text.value("publishDiagnostics", json::object());
            diagnostics_versions =
                published.is_object() && published.value("versionSupport", false);
        }
    }
    if (general != nullptr && general->contains("positionEncodings") &&
        (*general)["positionEncodings"].is_array()) {
        for (const auto& offered : (*general)["positionEncodings"]) {
            // UTF-8 is taken wherever it stands in the client's list; the order of preference
            // there is not followed.
            if (offered == "utf-8") {
                encoding = position_encoding::utf8;
            }
        }
    }
    const json settings = params.value("initializationOptions", json::object());
    // A setting of the wrong type counts as not given, so it falls back to the default instead of
    // failing the start.
    const auto text_setting = [&](const char* name) -> std::optional<std::string> {
        if (settings.is_object() && settings.contains(name) && settings[name].is_string()) {
            return settings[name].get<std::string>();
        }
        return std::nullopt;
    };
    // Only a real JSON true turns a flag on; the string "true" or the number 1 leaves it off.
    const auto flag_setting = [&](const char* name) {
        return settings.is_object() && settings.contains(name) && settings[name].is_boolean() &&
               settings[name].get<bool>();
    };
    // Either side can turn UTF-8 on, but a client's false does not undo what the environment asks
    // for.
    options.utf8 = environment.utf8 || flag_setting("utf8");
    options.c_comments = flag_setting("cComments");
    options.quote_text = flag_setting("quoteText");
    options.show_file = flag_setting("showFile");
    // The project: the working directory where it holds BBSUTL.C, else the client's workspace
    // folder.
    if (!files.exists(platform::resolve_dos_path(files, "BBSUTL.C"))) {
        // Tried in the order of the protocol's newer to older members; a later one is looked at
        // only if the earlier ones gave no folder.
        std::optional<std::string> folder;
        if (params.contains("workspaceFolders") && params["workspaceFolders"].is_array() &&
            !params["workspaceFolders"].empty() && params["workspaceFolders"][0].is_object()) {
            folder = path_of_uri(params["workspaceFolders"][0].value("uri", ""));
        }
        if (!folder && params.contains("rootUri") && params["rootUri"].is_string()) {
            folder = path_of_uri(params["rootUri"].get<std::string>());
        }
        if (!folder && params.contains("rootPath") && params["rootPath"].is_string()) {
            folder = params["rootPath"].get<std::string>();
        }
        // Has to come before the catalogue is loaded, because BBSUTL.C and KOVA.CFG are looked up
        // by bare name. If the folder cannot be entered, the working directory stays as it was and
        // the start goes on.
        if (folder && !folder->empty() && environment.enter_directory &&
            environment.enter_directory(*folder)) {
            environment.working_directory = *folder;
        }
    }
    // The environment's value wins over the client's: with "A" in the first and "B" in the second,
    // "A" is used. The listfile follows the same rule.
    string_directory = normalised_string_directory(
        environment.string_directory.value_or(text_setting("stringDirectory").value_or("")));
    listfile = environment.listfile.value_or(text_setting("listfile").value_or(""));
    // Needs the working directory and the string directory settled above, since both decide which
    // files are found.
    load_catalogue();
    initialized = true;
    // Announces what handle dispatches on. The encoding must be the one chosen above, or both
    // sides would count columns differently. Change kind 2 asks for incremental edits, which the
    // change method applies.
    json capabilities = {
        {"positionEncoding", encoding == position_encoding::utf8 ? "utf-8" : "utf-16"},
        {"textDocumentSync", {{"openClose", true}, {"change", 2}}},
        {"inlayHintProvider", true},
        {"hoverProvider", true},
        {"completionProvider", {{"triggerCharacters", {",", "(", " "}}}},
        {"referencesProvider", true},
        {"codeActionProvider", {{"codeActionKinds", {"source"}}}},
    };
    return {{"capabilities", std::move(capabilities)},
            {"serverInfo", {{"name", "kova"}, {"version", std::string(program_version)}}}};
}

// Sends what had to wait until the client confirmed the start: the messages kept from the load in
// initialize, and the request to watch files.
void language_server::state::initialized_notice(std::vector<std::string>& out) {
    // The catalogue's messages, as a run shows them: errors to the user, warnings to the log.
    for (const auto& message : load_messages) {
        const std::string detail = message.detail();
        // In the protocol type 1 is an error and type 2 a warning. The text may quote bytes from
        // files in another character set, hence the conversion of the whole.
        out.push_back(dumped(notification(
            message.is_error() ? "window/showMessage" : "window/logMessage",
            {{"type", message.is_error() ? 1 : 2},
             {"message",
              as_utf8(message_text(message) + (detail.empty() ? "" : " (" + detail + ")"))}})));
    }
    if (watch_registration) {
        // String files, BBSUTL.C and KOVA.CFG, in any case.
        const json watchers = json::array({{{"globPattern", "**/*.[sS][tT][rR]"}},
                                           {{"globPattern", "**/[bB][bB][sS][uU][tT][lL].[cC]"}},
                                           {{"globPattern", "**/[kK][oO][vV][aA].[cC][fF][gG]"}}});
        // This is a request, so it has an id, but its answer needs no handling: it comes back
        // without a method, and handle drops it.
        out.push_back(dumped({{"jsonrpc", "2.0"},
                              {"id", "kova-" + std::to_string(next_request++)},
                              {"method", "client/registerCapability"},
                              {"params",
                               {{"registrations",
                                 {{{"id", "kova-watched-files"},
                                   {"method", "workspace/didChangeWatchedFiles"},
                                   {"registerOptions", {{"watchers", watchers}}}}}}}}}));
    }
}

json language_server::state::inlay_hints(const json& params) {
    open_document& document = this->document(params);
    const auto& calls = calls_of(document);
    // Without a range in the request, the whole document is covered.
    std::size_t first_line = 0;
    std::size_t last_line = document.text.line_count();
    if (params.contains("range")) {
        const json& range = params.at("range");
        first_line = document.text.line_of(offset_in(document, range.at("start")));
        last_line = document.text.line_of(offset_in(document, range.at("end"))) + 1;
    }
    json hints = json::array();
    for (const auto& call : calls) {
        // The order matters: the record is known to exist before it is read, and the slot is
        // checked against the table's size before it is used as an index. What is left out here
        // has no text to show; diagnostics report the dangling calls.
        if (!call.record || call.slot >= string_file_numbers || call.slot >= name_count ||
            slots[call.slot].name.empty() || *call.record < 1 ||
            *call.record > store.string_count(call.slot)) {
            continue;
        }
        const std::size_t line = document.text.line_of(call.at);
        if (line < first_line || line >= last_line) {
            continue;
        }
        // The hint goes behind the whole line, not behind the call, so two calls on one line give
        // two hints at the same position.
        const std::size_t end = document.text.line_start(line) + document.text.line(line).size();
        const position at = document.text.position_of(end, encoding);
        hints.push_back({{"position", {{"line", at.line}, {"character", at.character}}},
                         {"label", hint_label(call.slot, *call.record)},
                         {"paddingLeft", true}});
    }
    return hints;
}

namespace {
// The call under a byte offset: from its first byte to behind its ')'.
const code_call* call_under(const std::vector<code_call>& calls, std::size_t offset) {
    for (const auto& call : calls) {
        // The end is included, so that a cursor just behind the ')' still counts: a call from 10
        // to 25 is hit by offsets 10 to 25. If several calls cover the offset, the first in the
        // list is taken.
        if (offset >= call.at && offset <= call.end) {
            return &call;
        }
    }
    return nullptr;
}
}  // namespace

json language_server::state::hover(const json& params) {
    open_document& document = this->document(params);
    const code_call* call =
        call_under(calls_of(document), offset_in(document, params.at("position")));
    // A null result tells the client there is nothing to show. The slot is checked here because
    // the name is looked up by it right below.
    if (call == nullptr || call->slot >= string_file_numbers) {
        return nullptr;
    }
    const std::string& name = slots[call->slot].name;
    std::string value = "**string file " + std::to_string(call->slot) +
                        (name.empty() ? "" : " (" + as_utf8(name) + ")") + "**";
    if (!call->record) {
        value += ", record not a constant";
    } else {
        value += ", record " + std::to_string(*call->record);
        // Looked at first, because a dangling call has no record to read; the reason is shown in
        // place of the text.
        if (const auto missing = dangling_of(*call, catalogue())) {
            value += "\n\n" + as_utf8(dangling_reason(*missing));
        } else if (call->slot < name_count && !name.empty()) {
            // Built with the same options as a run uses, so the preview matches what would be
            // written. Those options may produce code page 437, hence the conversion, and the line
            // end is cut so that the closing fence follows on the next line.
            std::string line;
            append_annotation_line(line, name, *call->record,
                                   store.read_string(call->slot, *call->record), options, false);
            value += "\n\n" + shown_text(call->slot, *call->record) + "\n\n```c\n" +
                     as_utf8(without_line_end(line)) + "\n```";
        }
    }
    return {{"contents", {{"kind", "markdown"}, {"value", value}}},
            {"range", range_of(document.text, call->at, call->end)}};
}

namespace {
// Where a record argument is being typed: the string file it is for and where the typed part
// begins (behind the key and any blanks).
struct record_argument {
    int slot;
    // An offset into the whole document, not into the line.
    std::size_t typed_from;
};

std::optional<record_argument> record_argument_before(std::string_view line, std::size_t line_start,
                                                      const slot_table& slots, int name_count) {
    // The line passed in stops at the cursor. Every named slot is tried under both spellings of
    // its call, and the one that begins furthest right wins, as it is the innermost argument still
    // being typed.
    std::optional<record_argument> nearest;
    std::size_t nearest_key = 0;
    const auto consider = [&](int slot, std::string_view key) {
        // Searches from right to left. The test for 0 ends the loop, because at - 1 would wrap
        // round and search the whole line again.
        for (std::size_t at = line.rfind(key); at != std::string_view::npos;
             at = at == 0 ? std::string_view::npos : line.rfind(key, at - 1)) {
            if (!stands_alone(line, at, key)) {
                continue;
            }
            // For "x = get_stringx(3, 12" on a line starting at offset 100, the key is at 4 and 14
            // long, the blank at 18 is skipped, and the typed part begins at 119.
            std::size_t typed = at + key.size();
            while (typed < line.size() && is_blank(line[typed])) {
                ++typed;
            }
            const std::string_view rest = line.substr(std::min(typed, line.size()));
            if (rest.find_first_of("),;") != std::string_view::npos) {
                // Earlier occurrences need no look: the text behind them includes the same closing
                // character, so their argument would count as ended too.
                return;  // the argument has ended before the cursor
            }
            // Compares positions across slots, since the slots are tried in number order and not
            // in the order they stand on the line.
            if (!nearest || at > nearest_key) {
                nearest = record_argument{slot, line_start + typed};
                nearest_key = at;
            }
            return;
        }
    };
    for (int slot = 0; slot < name_count; ++slot) {
        if (slots[slot].name.empty()) {
            continue;
        }
        // The comma belongs to the key, so that slot 1 does not match a call for slot 12.
        consider(slot, "get_stringx(" + std::to_string(slot) + ",");
        if (!slots[slot].alias.empty()) {
            consider(slot, slots[slot].alias);
        }
    }
    return nearest;
}
}  // namespace

json language_server::state::completion(const json& params) {
    open_document& document = this->document(params);
    const std::size_t cursor = offset_in(document, params.at("position"));
    const std::size_t line = document.text.line_of(cursor);
    const std::size_t start = document.text.line_start(line);
    // Only the text in front of the cursor counts, so what already stands behind it cannot end the
    // argument.
    const std::string_view before =
        std::string_view(document.text.text()).substr(start, cursor - start);
    const auto argument = record_argument_before(before, start, slots, name_count);
    json items = json::array();
    if (!argument) {
        // An empty list rather than an error: the trigger characters also occur in ordinary code,
        // where there is nothing to offer.
        return {{"isIncomplete", false}, {"items", items}};
    }
    const std::string_view typed = std::string_view(document.text.text())
                                       .substr(argument->typed_from, cursor - argument->typed_from);
    // An empty typed part is not a number, so it goes through the search by text.
    const bool digits_typed = !typed.empty() && std::all_of(typed.begin(), typed.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    // Covers just what was typed, so the chosen record number replaces it and leaves the rest of
    // the call alone.
    const json range = range_of(document.text, argument->typed_from, cursor);
    // Taken from the cache, because this runs again and again while the user types and would
    // otherwise convert every record each time.
    const std::vector<std::string>& texts = shown_texts(argument->slot);
    const int count = static_cast<int>(texts.size());
    const std::size_t width = std::to_string(std::max(count, 1)).size();
    bool complete = true;
    for (int record = 1; record <= count; ++record) {
        const std::string number = std::to_string(record);
        const std::string& text = texts[static_cast<std::size_t>(record - 1)];
        // A number typed picks records by their number, a word by their text.
        if (digits_typed ? !number.starts_with(typed)
                         : find_case_blind(text, typed) == std::string_view::npos) {
            continue;
        }
        // Tested after the match, so the list is marked incomplete only if a record beyond the
        // hundredth really fits; with exactly 100 matches it is complete.
        if (items.size() == most_completions) {
            complete = false;  // the rest when more is typed
            break;
        }
        std::string sort = number;
        // Clients sort by string, where "10" would come before "7". With 250 records the width is
        // 3, and record 7 sorts as "007".
        sort.insert(0, width - sort.size(), '0');
        // The filter text starts with what was typed because clients filter the list again by it,
        // and a match in the middle of a record's text could otherwise be hidden.
        items.push_back({{"label", number + ": " + text},
                         {"kind", 12},  // a value
                         {"detail", "string file " + std::to_string(argument->slot) + " (" +
                                        as_utf8(slots[argument->slot].name) + ")"},
                         {"filterText", std::string(typed) + " " + number + " " + text},
                         {"sortText", sort},
                         {"textEdit", {{"range", range}, {"newText", number}}}});
    }
    // Filtered here by what was typed: asked again as the user types on, where some were left
    // out.
    return {{"isIncomplete", !complete}, {"items", std::move(items)}};
}

json language_server::state::references(const json& params) {
    open_document& document = this->document(params);
    const code_call* call =
        call_under(calls_of(document), offset_in(document, params.at("position")));
    // Without a constant record there is nothing to compare other calls with, so the answer is
    // null.
    if (call == nullptr || !call->record) {
        return nullptr;
    }
    const int slot = call->slot;
    const int record = *call->record;
    json locations = json::array();
    const auto add_calls = [&](const std::string& uri, const text_document& text) {
        // Searched afresh for each text, since most sources come from disk and have no entry among
        // the open documents to keep results in. A call without a constant record never equals the
        // number sought.
        for (const auto& found : calls_in_code(text.text(), catalogue(), true)) {
            if (found.slot == slot && found.record == record) {
                locations.push_back({{"uri", uri}, {"range", range_of(text, found.at, found.end)}});
            }
        }
    };
    // The sources of the listfile (the buffer where one is open), else the open buffers.
    if (!listfile.empty()) {
        // If the listfile cannot be turned into jobs, the search falls back to the open buffers
        // below.
        if (const auto jobs = listfile_jobs(files, listfile)) {
            std::set<std::string> seen;
            for (const auto& job : *jobs) {
                // A source that several jobs name is searched once, or its calls would be listed
                // repeatedly. A job without a source is passed over.
                if (job.source_path.empty() || !seen.insert(job.source_path).second) {
                    continue;
                }
                const std::string uri =
                    uri_of_path(absolute_path(environment.working_directory, job.source_path));
                // The open buffer goes before the file on disk, as it may hold unsaved edits that
                // shift the positions. The comparison is not by plain string because the client
                // may spell the same file differently, and the answer then uses the client's
                // spelling.
                const auto open = std::find_if(
                    documents.begin(), documents.end(),
                    [&](const auto& entry) { return same_file_uri(entry.first, uri); });
                if (open != documents.end()) {
                    add_calls(open->first, open->second.text);
                } else if (auto bytes =
                               files.read_bytes(job.source_path, 256 * 1024 * 1024).bytes) {
                    // A file that cannot be read is left out without failing the request.
                    add_calls(uri, text_document(std::move(*bytes), 0));
                }
            }
            // Returned even if nothing was found; buffers that the listfile does not name are not
            // searched.
            return locations;
        }
    }
    for (auto& [uri, open] : documents) {
        add_calls(uri, open.text);
    }
    return locations;
}

json language_server::state::code_actions(const json& params) {
    open_document& document = this->document(params);
    const std::string uri = params.at("textDocument").at("uri").get<std::string>();
    // A client that asks for some kinds only (quick fixes, say) gets none of these: they act on
    // the whole source.
    if (params.contains("context") && params["context"].is_object() &&
        params["context"].contains("only") && params["context"]["only"].is_array()) {
        const json& only = params["context"]["only"];
        // An empty list of kinds also ends here, since none_of is true for it.
        if (std::none_of(only.begin(), only.end(), [](const json& kind) {
                return kind.is_string() && (kind == "source" || kind == "");
            })) {
            return json::array();
        }
    }
    // Works out the complete edit when the menu is asked for, not when an action is chosen, so
    // each request runs the annotator twice over the buffer.
    const auto action = [&](const char* title, int looked_for) {
        // The engine's own result over the buffer: what a run would write.
        const source_annotator annotator({slots, store, looked_for}, options);
        const std::string written = annotator.annotate(document.text.text()).bytes;
        json edits = json::array();
        // An unchanged result gives an action with no edits, so choosing it leaves the buffer and
        // its undo history alone. Otherwise one edit replaces the whole text.
        if (written != document.text.text()) {
            edits.push_back({{"range", range_of(document.text, 0, document.text.text().size())},
                             {"newText", as_utf8(written)}});
        }
        return json{{"title", title}, {"kind", "source"}, {"edit", {{"changes", {{uri, edits}}}}}};
    };
    // With 0 string files to look for, the second action has the annotator write nothing new.
    return json::array(
        {action("Write KOVA annotations", name_count), action("Remove KOVA annotations", 0)});
}

json language_server::state::diagnostics_of(open_document& document, const std::string& uri) {
    json diagnostics = json::array();
    for (const auto& call : calls_of(document)) {
        // Calls that are in order give nothing, so the list may be empty; it is still sent, which
        // clears what an earlier version of the text had reported.
        if (const auto missing = dangling_of(call, catalogue())) {
            diagnostics.push_back(
                {{"range", range_of(document.text, call.at, call.end)},
                 {"severity", 2},
                 {"source", "kova"},
                 {"message", as_utf8(missing->call + ": " + dangling_reason(*missing))}});
        }
    }
    json params = {{"uri", uri}, {"diagnostics", std::move(diagnostics)}};
    // Lets the client drop diagnostics that belong to an older text. It is sent only to clients
    // that announced support for it.
    if (diagnostics_versions) {
        params["version"] = document.text.version();
    }
    return params;
}

void language_server::state::publish(const std::string& uri, std::vector<std::string>& out) {
    const auto found = documents.find(uri);
    if (found == documents.end()) {
        // Clients keep diagnostics until new ones for the same URI replace them, so a closed
        // document gets an empty list to clear them.
        out.push_back(dumped(notification("textDocument/publishDiagnostics",
                                          {{"uri", uri}, {"diagnostics", json::array()}})));
        return;
    }
    out.push_back(dumped(
        notification("textDocument/publishDiagnostics", diagnostics_of(found->second, uri))));
}

void language_server::state::change(const json& params, std::vector<std::string>& out) {
    open_document& document = this->document(params);
    // The events are applied one after the other, because each range refers to the text as the
    // events before it left it.
    for (const auto& event : params.at("contentChanges")) {
        const std::string text = event.at("text").get<std::string>();
        if (event.contains("range")) {
            const json& range = event.at("range");
            const auto point = [&](const json& at) {
                const auto line = at.at("line").get<long long>();
                const auto character = at.at("character").get<long long>();
                if (line < 0 || character < 0) {
                    throw request_error{invalid_params, "a position must not be negative"};
                }
                return position{static_cast<std::size_t>(line),
                                static_cast<std::size_t>(character)};
            };
            document.text.replace(point(range.at("start")), point(range.at("end")), text, encoding);
        } else {
            // An event without a range carries the complete new text.
            document.text.replace_all(text);
        }
    }
    const json& identifier = params.at("textDocument");
    // A null or missing version is tolerated, and the previous one is then kept.
    if (identifier.contains("version") && identifier["version"].is_number_integer()) {
        document.text.set_version(identifier["version"].get<long long>());
    }
    // Comes before publishing, which would otherwise reuse the calls and offsets of the old text.
    document.analysed_for = 0;
    if (catalogue_changed()) {
        files_changed(out);  // every open buffer's diagnostics, this one's among them
        return;
    }
    publish(identifier.at("uri").get<std::string>(), out);
}

// The load comes first, because publishing looks for the calls again only once the generation has
// moved on.
void language_server::state::files_changed(std::vector<std::string>& out) {
    load_catalogue();
    for (const auto& [uri, document] : documents) {
        publish(uri, out);
    }
    if (hint_refresh) {
        // Diagnostics are pushed, but hints are fetched by the client, so it has to be asked to
        // fetch them again. This is a request, and its answer is dropped by handle.
        out.push_back(dumped({{"jsonrpc", "2.0"},
                              {"id", "kova-" + std::to_string(next_request++)},
                              {"method", "workspace/inlayHint/refresh"}}));
    }
}

language_server::language_server(platform::file_system& files, server_environment environment)
    : state_(std::make_unique<state>(files, std::move(environment))) {}

// Defined here, where the state is a complete type, as deleting it through the unique_ptr
// requires.
language_server::~language_server() = default;

namespace {
std::optional<json> parsed(std::string_view content) {
    // The false turns exceptions off and a syntax error gives a discarded value instead. The
    // content "null" is valid JSON and is returned as a value, so callers still have to test for
    // an object.
    json message = json::parse(content, nullptr, false);
    if (message.is_discarded()) {
        return std::nullopt;
    }
    return message;
}
}  // namespace

std::optional<std::string> language_server::cancelled_id(std::string_view content) {
    const auto message = parsed(content);
    // A missing method is read as null, which differs from the name sought, so other messages end
    // here as well.
    if (!message || !message->is_object() ||
        message->value("method", json()) != "$/cancelRequest") {
        return std::nullopt;
    }
    const json params = message->value("params", json());
    if (!params.is_object() || !params.contains("id")) {
        return std::nullopt;
    }
    // Serialised, so that the number 1 and the string "1" stay different ids. It is compared with
    // what request_id returns, so both must use the same form.
    return params["id"].dump();
}

std::optional<std::string> language_server::request_id(std::string_view content) {
    const auto message = parsed(content);
    // Both members are needed: a notification has no id and a response has no method, and neither
    // can be cancelled.
    if (!message || !message->is_object() || !message->contains("id") ||
        !message->contains("method")) {
        return std::nullopt;
    }
    return (*message)["id"].dump();
}

void language_server::cancel(std::string_view content, std::vector<std::string>& out) {
    const auto message = parsed(content);
    // Reads the message unchecked, so it may be called only with content for which request_id gave
    // an id. The request itself is never started.
    out.push_back(dumped(error_response((*message)["id"], request_cancelled, "request cancelled")));
}

void language_server::handle_bad_framing(std::string_view why, std::vector<std::string>& out) {
    out.push_back(
        dumped(error_response(nullptr, parse_error, "cannot read message: " + std::string(why))));
}

void language_server::handle(std::string_view content, std::vector<std::string>& out) {
    const auto message = parsed(content);
    // The checks from here to the method go from the outside in, each relying on the one before.
    // Until a usable id is known, errors carry a null id.
    if (!message) {
        out.push_back(dumped(error_response(nullptr, parse_error, "the content is no JSON")));
        return;
    }
    if (!message->is_object()) {
        out.push_back(
            dumped(error_response(nullptr, invalid_request, "a message is a JSON object")));
        return;
    }
    const json& id = message->contains("id") ? (*message)["id"] : json();
    const bool has_id = message->contains("id");
    // Null, fractional numbers and structured values are refused, so any id echoed later is a
    // whole number or a string.
    if (has_id && !id.is_number_integer() && !id.is_string()) {
        out.push_back(
            dumped(error_response(nullptr, invalid_request, "an id is a number or a string")));
        return;
    }
    if (!message->contains("method")) {
        return;  // a response to one of our requests (or junk without a method): nothing to do
    }
    if (!(*message)["method"].is_string()) {
        if (has_id) {
            out.push_back(dumped(error_response(id, invalid_request, "a method is a string")));
        }
        return;
    }
    const std::string method = (*message)["method"].get<std::string>();
    // Absent params become an empty object, so a method that needs a member fails on the lookup
    // and is answered with invalid params.
    const json params = message->value("params", json::object());
    state& s = *state_;
    // Called with a result that is already complete: if a method throws, nothing has been answered
    // yet, and the request gets just the one error.
    const auto answer = [&](json result) {
        out.push_back(dumped(response(id, std::move(result))));
    };
    try {
        if (!has_id) {
            // Notifications: never answered.
            if (method == "exit") {
                // Accepted at any stage, even before initialize. Only the flag is set here; the
                // loop that calls handle looks at it afterwards and stops.
                exited_ = true;
            } else if (!s.initialized) {
                return;  // dropped until initialize, as the protocol has it
            } else if (method == "initialized") {
                s.initialized_notice(out);
            } else if (method == "textDocument/didOpen") {
                const json& item = params.at("textDocument");
                const std::string uri = item.at("uri").get<std::string>();
                // Opening a URI that is already open replaces its text. The 0 marks the calls as
                // not worked out, so publishing right after finds them.
                s.documents.insert_or_assign(
                    uri, open_document{text_document(item.at("text").get<std::string>(),
                                                     item.value("version", 0LL)),
                                       0,
                                       {}});
                s.publish(uri, out);
            } else if (method == "textDocument/didChange") {
                s.change(params, out);
            } else if (method == "textDocument/didClose") {
                const std::string uri = params.at("textDocument").at("uri").get<std::string>();
                // Erased before publishing, so that publish finds no document and sends the empty
                // list.
                s.documents.erase(uri);
                s.publish(uri, out);
            } else if (method == "workspace/didChangeWatchedFiles") {
                s.files_changed(out);
            }
            return;  // any other notification ($/setTrace, didSave, ...) is ignored
        }
        if (method == "initialize") {
            // A second initialize is refused, since positions are already being counted in the
            // encoding agreed on first.
            if (s.initialized) {
                out.push_back(
                    dumped(error_response(id, invalid_request, "initialize was sent before")));
                return;
            }
            // Null or an array is replaced by an empty object, because the lookups with defaults
            // in initialize throw on anything else.
            answer(s.initialize(params.is_object() ? params : json::object()));
            return;
        }
        if (!s.initialized) {
            out.push_back(dumped(error_response(id, server_not_initialized, "initialize first")));
            return;
        }
        // Refuses every request after shutdown, a second shutdown included. Notifications were
        // dealt with above, so exit still gets through.
        if (shut_down_) {
            out.push_back(dumped(error_response(id, invalid_request, "the server is shut down")));
            return;
        }
        if (method == "shutdown") {
            shut_down_ = true;
            answer(nullptr);
        } else if (method == "textDocument/inlayHint") {
            answer(s.inlay_hints(params));
        } else if (method == "textDocument/hover") {
            answer(s.hover(params));
        } else if (method == "textDocument/completion") {
            answer(s.completion(params));
        } else if (method == "textDocument/references") {
            answer(s.references(params));
        } else if (method == "textDocument/codeAction") {
            answer(s.code_actions(params));
        } else {
            out.push_back(
                dumped(error_response(id, method_not_found, "no such method: " + method)));
        }
    } catch (const request_error& refused) {
        if (has_id) {
            out.push_back(dumped(error_response(id, refused.code, refused.message)));
        }
    } catch (const json::exception& malformed) {
        // Covers a member that is missing or of the wrong type in the params. This clause must
        // stand before the one for std::exception, from which the library's exceptions derive.
        if (has_id) {
            out.push_back(dumped(error_response(id, invalid_params, malformed.what())));
        }
    } catch (const std::exception& failed) {
        // Anything else that fails while working out an answer ends here, so one failed request
        // does not stop the server.
        if (has_id) {
            out.push_back(dumped(error_response(id, internal_error, failed.what())));
        }
    }
}

}  // namespace kova::lsp
