-- Neovim's own LSP client (0.7 and later) against `kova --lsp`, headless: opens a source of
-- the project in KOVA_PROJECT, waits for the server's diagnostics, asks for hover, completion
-- and references, and writes what it got as JSON to KOVA_RESULT.
local kova = os.getenv("KOVA")
local project = os.getenv("KOVA_PROJECT")
local result_path = os.getenv("KOVA_RESULT")
local results = { errors = {} }

local function finish()
  local file = io.open(result_path, "w")
  file:write(vim.fn.json_encode(results))
  file:close()
  vim.cmd("qa!")
end

local ok, failure = pcall(function()
  vim.cmd("cd " .. vim.fn.fnameescape(project))
  vim.cmd("edit " .. vim.fn.fnameescape(project .. "/main.c"))
  local buffer = vim.api.nvim_get_current_buf()
  local client_id = vim.lsp.start_client({
    name = "kova",
    cmd = { kova, "--lsp", "strings", "OBJS.LST" },
    root_dir = project,
  })
  vim.lsp.buf_attach_client(buffer, client_id)
  -- The diagnostics come once the buffer is open in the server.
  vim.wait(10000, function() return #vim.diagnostic.get(buffer) > 0 end, 20)
  results.diagnostics = {}
  for _, diagnostic in ipairs(vim.diagnostic.get(buffer)) do
    table.insert(results.diagnostics, { line = diagnostic.lnum, message = diagnostic.message })
  end
  local function ask(method, line, character, extra)
    local params = {
      textDocument = { uri = vim.uri_from_bufnr(buffer) },
      position = { line = line, character = character },
    }
    for key, value in pairs(extra or {}) do params[key] = value end
    local answers, error = vim.lsp.buf_request_sync(buffer, method, params, 10000)
    if error then table.insert(results.errors, method .. ": " .. tostring(error)) end
    for _, answer in pairs(answers or {}) do
      if answer.error then table.insert(results.errors, method .. ": " .. answer.error.message) end
      return answer.result
    end
  end
  -- Line 8 (from 1) is `    puts(get_stringx(0, 1));`.
  local hover = ask("textDocument/hover", 7, 14)
  results.hover = hover and hover.contents and hover.contents.value or vim.NIL
  -- A call being typed: its record argument holds "mail" so far.
  vim.api.nvim_buf_set_lines(buffer, 0, 0, false, { "    puts(get_stringx(1, mail" })
  vim.wait(200)
  local completion = ask("textDocument/completion", 0, 28)
  results.completion = {}
  for _, item in ipairs(completion and completion.items or {}) do
    table.insert(results.completion, { label = item.label, insert = item.textEdit and item.textEdit.newText })
  end
  vim.api.nvim_buf_set_lines(buffer, 0, 1, false, {})
  vim.wait(200)
  local references = ask("textDocument/references", 7, 14, { context = { includeDeclaration = true } })
  results.references = {}
  for _, location in ipairs(references or {}) do
    table.insert(results.references, {
      file = vim.fn.fnamemodify(vim.uri_to_fname(location.uri), ":t"),
      line = location.range.start.line,
    })
  end
  vim.lsp.stop_client(client_id)
  vim.wait(2000, function() return vim.lsp.get_client_by_id(client_id) == nil end, 20)
  results.stopped = vim.lsp.get_client_by_id(client_id) == nil
end)
if not ok then table.insert(results.errors, tostring(failure)) end
finish()
