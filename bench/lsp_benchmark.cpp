// The language server, in one thread, on what an editor asks while a developer types: a one-line
// edit of a 10,000-line buffer with 500 calls followed by its diagnostics and the inlay hints of
// the whole buffer, and completion in a call's record argument over a string file of 10,000
// records, with the project's files on the real file system. Each is set beside its floor: the same
// messages parsed and the same answers written as JSON, with no work between (what any server on
// this JSON library pays).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "lsp/server.h"
#include "platform/file_system.h"
#include "platform/system.h"

namespace {

using json = nlohmann::json;

constexpr int string_files = 20;
constexpr int records = 2000;
constexpr int big_records = 10000;
constexpr const char* uri = "file:///p/module.c";

std::string string_file(int slot, int count) {
    std::string bytes;
    for (int n = 1; n <= count; ++n) {
        std::string text = n % 97 == 0
                               ? "[R]ead mail " + std::to_string(n)
                               : "String " + std::to_string(n) + " of file " + std::to_string(slot);
        text.resize(161, '\0');
        bytes += text;
    }
    return bytes;
}

// 10,000 lines, 500 of them calling for a string (one in 20), the rest code and comments.
std::string buffer() {
    std::mt19937 random(7);
    std::string text = "/* A module. */\n#include <stdio.h>\n";
    for (int line = 0; line < 10000; ++line) {
        if (line % 20 == 0) {
            text += "    puts(get_stringx(" + std::to_string(random() % string_files) + ", " +
                    std::to_string(random() % records + 1) + "));\n";
        } else if (line % 7 == 0) {
            text += "    /* a comment that names get_stringx(0, 1) */\n";
        } else {
            text += "    value_" + std::to_string(random() % 100) + " = compute(value_" +
                    std::to_string(random() % 100) + ", " + std::to_string(random() % 1000) +
                    ");\n";
        }
    }
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The project on the real file system, in a scratch directory made the current one: the
// server looks at its files as it does in an editor.
struct served_project {
    std::unique_ptr<kova::platform::file_system> files = kova::platform::make_native_file_system();
    std::unique_ptr<kova::lsp::language_server> server;
    std::vector<std::string> out;
    std::filesystem::path directory;

    served_project() {
        directory = std::filesystem::temp_directory_path() /
                    ("kova-lsp-benchmark-" + std::to_string(::getpid()));
        std::filesystem::create_directories(directory / "S");
        std::filesystem::current_path(directory);
        std::string registrations;
        for (int slot = 0; slot < string_files; ++slot) {
            const std::string name = "F" + std::to_string(slot) + ".STR";
            write_file(directory / "S" / name,
                       string_file(slot, slot == 19 ? big_records : records));
            registrations += "set_strings_fn(" + std::to_string(slot) + ", \"" + name + "\");\n";
        }
        write_file(directory / "BBSUTL.C", registrations);
        server = std::make_unique<kova::lsp::language_server>(
            *files,
            kova::lsp::server_environment{directory.string(), nullptr, "S", std::nullopt, false});
        send({{"jsonrpc", "2.0"},
              {"id", 1},
              {"method", "initialize"},
              {"params", {{"capabilities", json::object()}}}});
        send({{"jsonrpc", "2.0"},
              {"method", "textDocument/didOpen"},
              {"params", {{"textDocument", {{"uri", uri}, {"version", 1}, {"text", buffer()}}}}}});
    }
    ~served_project() {
        std::filesystem::current_path(directory.parent_path());
        std::filesystem::remove_all(directory);
    }
    void send(const json& message) {
        out.clear();
        server->handle(message.dump(), out);
    }
};

json one_line_edit(int version) {
    // Alternately puts a line in and takes it out again, so the buffer stays as long.
    const bool insert = version % 2 == 0;
    json range = {{"start", {{"line", 5000}, {"character", 0}}},
                  {"end", {{"line", insert ? 5000 : 5001}, {"character", 0}}}};
    return {{"jsonrpc", "2.0"},
            {"method", "textDocument/didChange"},
            {"params",
             {{"textDocument", {{"uri", uri}, {"version", version}}},
              {"contentChanges",
               {{{"range", range}, {"text", insert ? "    puts(get_stringx(3, 7));\n" : ""}}}}}}};
}

const json whole_buffer_hints = {{"jsonrpc", "2.0"},
                                 {"id", 2},
                                 {"method", "textDocument/inlayHint"},
                                 {"params",
                                  {{"textDocument", {{"uri", uri}}},
                                   {"range",
                                    {{"start", {{"line", 0}, {"character", 0}}},
                                     {"end", {{"line", 10002}, {"character", 0}}}}}}}};

void edit_then_diagnostics_and_hints(benchmark::State& state) {
    served_project project;
    int version = 2;
    std::size_t answered = 0;
    for (auto _ : state) {
        project.send(one_line_edit(version++));  // publishes the diagnostics
        answered += project.out.size();
        project.send(whole_buffer_hints);
        answered += project.out.back().size();
    }
    benchmark::DoNotOptimize(answered);
}
BENCHMARK(edit_then_diagnostics_and_hints)->Unit(benchmark::kMillisecond);

// The floor of the same exchange: the edit parsed, the hints' answer (of the same size) and the
// diagnostics written.
void edit_then_diagnostics_and_hints_floor(benchmark::State& state) {
    served_project project;
    project.send(whole_buffer_hints);
    const std::string hints = project.out.back();
    int version = 2;
    std::size_t written = 0;
    for (auto _ : state) {
        const json edit = json::parse(one_line_edit(version++).dump());
        written += edit.size();
        written += json::parse(hints).dump().size();
        written += json::parse(whole_buffer_hints.dump()).size();
    }
    benchmark::DoNotOptimize(written);
}
BENCHMARK(edit_then_diagnostics_and_hints_floor)->Unit(benchmark::kMillisecond);

json completion_at(int character) {
    return {{"jsonrpc", "2.0"},
            {"id", 3},
            {"method", "textDocument/completion"},
            {"params",
             {{"textDocument", {{"uri", uri}}},
              {"position", {{"line", 10002}, {"character", character}}}}}};
}

void completion(benchmark::State& state, const std::string& typed) {
    served_project project;
    const std::string line = "    puts(get_stringx(19, " + typed;
    project.send({{"jsonrpc", "2.0"},
                  {"method", "textDocument/didChange"},
                  {"params",
                   {{"textDocument", {{"uri", uri}, {"version", 2}}},
                    {"contentChanges",
                     {{{"range",
                        {{"start", {{"line", 10002}, {"character", 0}}},
                         {"end", {{"line", 10002}, {"character", 0}}}}},
                       {"text", line}}}}}}});
    const json request = completion_at(static_cast<int>(line.size()));
    std::size_t items = 0;
    for (auto _ : state) {
        project.send(request);
        items += project.out.back().size();
    }
    benchmark::DoNotOptimize(items);
}
BENCHMARK_CAPTURE(completion, all_10000_records, std::string())->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(completion, typed_mail, std::string("mail"))->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
