// A client on the Language Server Protocol's reference libraries (vscode-jsonrpc and
// vscode-languageserver-protocol) against `kova --lsp`:
//   node node_client.js KOVA PROJECT EXPECTED_MAIN_C
// PROJECT is a copy of the example project; EXPECTED_MAIN_C is what a real run of kova made of
// its main.c. Checks inlay hints, code actions (to the byte), the watched-file refresh,
// cancellation, and the answers to malformed input; exits non-zero on the first failure.
"use strict";

const assert = require("assert/strict");
const childProcess = require("child_process");
const fs = require("fs");
const path = require("path");
const rpc = require("vscode-jsonrpc/node");
const protocol = require("vscode-languageserver-protocol");

const [kova, project, expectedPath] = process.argv.slice(2);
const mainPath = path.join(project, "main.c");
const mainUri = "file://" + mainPath;

function startServer() {
  const child = childProcess.spawn(kova, ["--lsp", "strings", "OBJS.LST"], { cwd: project });
  child.stderr.on("data", (data) => process.stderr.write(data));
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  return { child, exited };
}

function waitFor(condition, what, timeout = 10000) {
  const started = Date.now();
  return new Promise((resolve, reject) => {
    const look = () => {
      if (condition()) return resolve();
      if (Date.now() - started > timeout) return reject(new Error("timed out waiting for " + what));
      setTimeout(look, 10);
    };
    look();
  });
}

// Applies whole-document edits (the server's code actions replace the buffer).
function applied(text, edits) {
  assert.ok(edits.length <= 1, "one edit at most");
  if (edits.length === 0) return text;
  const lines = text.split(/\r\n|\r|\n/);
  assert.deepEqual(edits[0].range.start, { line: 0, character: 0 });
  assert.equal(edits[0].range.end.line, lines.length - 1, "the edit ends at the buffer's end");
  return edits[0].newText;
}

async function withReferenceClient() {
  const { child, exited } = startServer();
  const connection = rpc.createMessageConnection(
    new rpc.StreamMessageReader(child.stdout),
    new rpc.StreamMessageWriter(child.stdin));
  const registrations = [];
  let refreshes = 0;
  const diagnostics = new Map();
  connection.onRequest(protocol.RegistrationRequest.type, (params) => {
    registrations.push(...params.registrations);
    return null;
  });
  connection.onRequest(protocol.InlayHintRefreshRequest.type, () => {
    refreshes += 1;
    return null;
  });
  connection.onNotification(protocol.PublishDiagnosticsNotification.type, (params) => {
    diagnostics.set(params.uri, params.diagnostics);
  });
  connection.listen();

  const initialized = await connection.sendRequest(protocol.InitializeRequest.type, {
    processId: process.pid,
    rootUri: "file://" + project,
    capabilities: {
      general: { positionEncodings: ["utf-16"] },
      workspace: {
        inlayHint: { refreshSupport: true },
        didChangeWatchedFiles: { dynamicRegistration: true },
      },
      textDocument: { inlayHint: {}, codeAction: {}, publishDiagnostics: { versionSupport: true } },
    },
  });
  assert.equal(initialized.capabilities.positionEncoding, "utf-16");
  assert.equal(initialized.capabilities.inlayHintProvider, true);
  await connection.sendNotification(protocol.InitializedNotification.type, {});
  const original = fs.readFileSync(mainPath, "utf8");
  await connection.sendNotification(protocol.DidOpenTextDocumentNotification.type, {
    textDocument: { uri: mainUri, languageId: "c", version: 1, text: original },
  });

  // Inlay hints: the label and text that each call's annotation shows, at its line's end.
  const whole = { start: { line: 0, character: 0 }, end: { line: 1000, character: 0 } };
  const hints = await connection.sendRequest(protocol.InlayHintRequest.type,
    { textDocument: { uri: mainUri }, range: whole });
  assert.deepEqual(hints.map((hint) => [hint.position.line, hint.label]), [
    [7, "(1): Welcome to the board!"],
    [9, "(2): Enter your name: "],
    [11, "(5): Bad password, try again"],
    [12, "(3): Goodbye."],
    [13, "(8): Files */ and messages"],
  ]);
  await waitFor(() => diagnostics.has(mainUri), "the diagnostics");
  assert.deepEqual(diagnostics.get(mainUri).map((d) => d.message),
    ["get_stringx(0, 99): record 99 does not exist, string file 0 (MAIN.STR) has 8 records"]);

  // Code actions: the buffer as a run writes it, to the byte; and without annotations.
  const actions = await connection.sendRequest(protocol.CodeActionRequest.type, {
    textDocument: { uri: mainUri }, range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } },
    context: { diagnostics: [] },
  });
  const titled = (title) => actions.find((action) => action.title === title);
  const written = applied(original, titled("Write KOVA annotations").edit.changes[mainUri]);
  assert.equal(written, fs.readFileSync(expectedPath, "utf8"));
  const removed = applied(original, titled("Remove KOVA annotations").edit.changes[mainUri]);
  assert.ok(!/KOVA \(/.test(removed), "no annotation is left");
  assert.equal(removed.split("\n").length, original.split("\n").length - 1, "the one stale line went");

  // A string file changed on disk: loaded again, and the client asked to refresh its hints.
  assert.ok(registrations.some((r) => r.method === "workspace/didChangeWatchedFiles"), "watchers registered");
  const stringFile = path.join(project, "strings", "MAIN.STR");
  const bytes = fs.readFileSync(stringFile);
  bytes.fill(0, 0, 161);
  bytes.write("Welcome back!", 0, "latin1");
  fs.writeFileSync(stringFile, bytes);
  await connection.sendNotification(protocol.DidChangeWatchedFilesNotification.type, {
    changes: [{ uri: "file://" + stringFile, type: protocol.FileChangeType.Changed }],
  });
  await waitFor(() => refreshes > 0, "the refresh request");
  const refreshed = await connection.sendRequest(protocol.InlayHintRequest.type,
    { textDocument: { uri: mainUri }, range: whole });
  assert.equal(refreshed[0].label, "(1): Welcome back!");

  // Cancellation: a request cancelled at once is answered, as cancelled or with its result, and
  // the server goes on.
  let cancelledAnswers = 0;
  for (let round = 0; round < 20; round += 1) {
    const source = new rpc.CancellationTokenSource();
    const asked = connection.sendRequest(protocol.HoverRequest.type,
      { textDocument: { uri: mainUri }, position: { line: 7, character: 14 } }, source.token);
    source.cancel();
    try {
      const result = await asked;
      assert.ok(result === null || result.contents, "a hover or nothing");
    } catch (error) {
      assert.equal(error.code, protocol.LSPErrorCodes.RequestCancelled);
      cancelledAnswers += 1;
    }
  }
  const hover = await connection.sendRequest(protocol.HoverRequest.type,
    { textDocument: { uri: mainUri }, position: { line: 7, character: 14 } });
  assert.match(hover.contents.value, /Welcome back!/);

  await connection.sendRequest(protocol.ShutdownRequest.type);
  await connection.sendNotification(protocol.ExitNotification.type);
  assert.equal(await exited, 0, "exit after shutdown is status 0");
  connection.dispose();
  return cancelledAnswers;
}

// Raw bytes at a server: every malformed message gets the protocol's answer and the server goes
// on; the input's end ends it.
async function withMalformedInput() {
  const { child, exited } = startServer();
  let output = Buffer.alloc(0);
  child.stdout.on("data", (data) => { output = Buffer.concat([output, data]); });
  const frame = (text) => "Content-Length: " + Buffer.byteLength(text) + "\r\n\r\n" + text;
  const answers = () => {
    const found = [];
    let rest = output;
    for (;;) {
      const end = rest.indexOf("\r\n\r\n");
      if (end < 0) break;
      const length = Number(/Content-Length: (\d+)/i.exec(rest.subarray(0, end).toString())[1]);
      if (rest.length < end + 4 + length) break;
      found.push(JSON.parse(rest.subarray(end + 4, end + 4 + length).toString()));
      rest = rest.subarray(end + 4 + length);
    }
    return found;
  };
  const init = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { capabilities: {} } });
  child.stdin.write(
    frame(JSON.stringify({ jsonrpc: "2.0", id: 0, method: "textDocument/hover", params: {} })) +  // before initialize
    frame(init) +
    "Content-Type: text/plain\r\n\r\n" +  // no Content-Length
    frame("{not json") +
    frame("[1,2,3]") +
    frame(JSON.stringify({ jsonrpc: "2.0", id: 2, method: "textDocument/unknownThing", params: {} })) +
    frame(JSON.stringify({ jsonrpc: "2.0", id: 3, method: "textDocument/hover",
      params: { textDocument: { uri: "file:///not/open.c" }, position: { line: 0, character: 0 } } })) +
    frame(JSON.stringify({ jsonrpc: "2.0", method: "textDocument/didOpen",
      params: { textDocument: { uri: mainUri, languageId: "c", version: 1, text: "  get_stringx(0, 1);\n" } } })) +
    frame(JSON.stringify({ jsonrpc: "2.0", id: 4, method: "textDocument/hover",
      params: { textDocument: { uri: mainUri }, position: { line: 99, character: 99 } } })) +
    frame(JSON.stringify({ jsonrpc: "2.0", id: 5, method: "textDocument/inlayHint",
      params: { textDocument: { uri: mainUri }, range: { start: { line: 0, character: 0 }, end: { line: 5, character: 0 } } } })));
  await waitFor(() => answers().some((a) => a.id === 5), "the answer to the last request");
  const byId = (id) => answers().find((a) => a.id === id && !a.method);
  assert.equal(byId(0).error.code, -32002);
  assert.ok(byId(1).result.capabilities);
  const nullIds = answers().filter((a) => a.id === null).map((a) => a.error.code);
  assert.deepEqual(nullIds, [-32700, -32700, -32600]);
  assert.equal(byId(2).error.code, -32601);
  assert.equal(byId(3).error.code, -32602);
  assert.equal(byId(4).result, null);
  assert.equal(byId(5).result[0].label, "(1): Welcome back!");
  child.stdin.end();  // no shutdown: the input's end ends the server
  assert.equal(await exited, 1, "the end of the input without shutdown is status 1");
}

(async () => {
  const cancelled = await withReferenceClient();
  await withMalformedInput();
  console.log(JSON.stringify({ passed: true, cancelledAnswers: cancelled }));
})().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exit(1);
});
