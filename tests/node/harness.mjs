// What the Node test tools share: a scratch folder with its own settings, plugins and log
// folders, projects created by the built program, and an MCP client on `corvane-cli serve`.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

// The program path given as the first argument, or a usage error.
export function programArg(usage) {
  const program = process.argv[2];
  if (!program) {
    console.error(`usage: ${usage}`);
    process.exit(2);
  }
  return program;
}

// A fresh scratch folder and the environment the program runs in there. The SDK hands a child
// only a few variables of its own, so everything the program needs is given explicitly.
export function scratchSetup(prefix) {
  const scratch = mkdtempSync(join(tmpdir(), prefix));
  const env = {
    PATH: process.env.PATH ?? "/usr/bin:/bin",
    HOME: join(scratch, "home"),
    CORVANE_SETTINGS_PATH: join(scratch, "home", "settings.json"),
    CORVANE_PLUGINS_DIR: join(scratch, "plugins"),
    CORVANE_LOG_DIR: join(scratch, "logs"),
  };
  if (process.env.ASAN_OPTIONS) env.ASAN_OPTIONS = process.env.ASAN_OPTIONS;
  if (process.env.UBSAN_OPTIONS) env.UBSAN_OPTIONS = process.env.UBSAN_OPTIONS;
  mkdirSync(env.HOME, { recursive: true });
  return { scratch, env, cleanup: () => rmSync(scratch, { recursive: true, force: true }) };
}

// Runs the program to completion and returns its standard output; a failure throws with the
// program's standard error.
export function run(program, env, args) {
  return execFileSync(program, args, { env, stdio: "pipe", encoding: "utf8" });
}

// An MCP client connected to `corvane-cli serve` on the project.
export async function connectServe(program, env, root, clientName) {
  const transport = new StdioClientTransport({
    command: program,
    args: ["--project", root, "serve", "--client-name", clientName],
    env,
    stderr: "inherit",
  });
  const client = new Client({ name: clientName, version: "1.0.0" });
  await client.connect(transport);
  return client;
}

// The one text item of a tool result.
export function toolText(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

// Calls a tool that must succeed and returns its decoded result.
export async function callTool(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, false, `${name}: ${toolText(result)}`);
  return JSON.parse(toolText(result));
}
