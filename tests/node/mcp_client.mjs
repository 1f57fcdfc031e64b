// Drives `corvane-cli serve` with the official MCP TypeScript SDK client over stdio, on a fresh
// sample project with its own settings, plugins and log folders.
//
//   node tests/node/mcp_client.mjs <path of corvane-cli>

import assert from "node:assert/strict";
import { existsSync, mkdirSync, renameSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import Ajv2020 from "ajv/dist/2020.js";

import { callTool, connectServe, programArg, run, scratchSetup, toolText } from "./harness.mjs";

const program = programArg("node mcp_client.mjs <corvane-cli>");
const { scratch, env, cleanup } = scratchSetup("corvane-mcp-");

function plugin(id, tools) {
  mkdirSync(join(env.CORVANE_PLUGINS_DIR, id), { recursive: true });
  writeFileSync(
    join(env.CORVANE_PLUGINS_DIR, id, "plugin.json"),
    JSON.stringify({ id, name: id, version: "1.0.0", manifest_version: 1, mcp_tools: tools }),
  );
}
plugin("lookup", [
  {
    name: "find",
    description: "Finds things",
    input_schema: { type: "object", properties: { q: { type: "string" } }, required: ["q"] },
  },
]);
// An input schema a strict client would refuse: listed as a plain object schema instead.
plugin("oddball", [
  { name: "weird", description: "Odd schema", input_schema: { type: "object", properties: { q: true } } },
]);

const root = join(scratch, "proj");
run(program, env, ["init", root, "--name", "Client test", "--starter", "sample"]);
writeFileSync(join(root, "docs", "guide.md"), "---\ntitle: Guide\n---\nRead me first.\n");

let client;
const call = (name, args) => callTool(client, name, args);

try {
  client = await connectServe(program, env, root, "sdk-test");
  assert.deepEqual(client.getServerVersion(), { name: "corvane", version: "0.5.0" });

  // Tools: the operations in name order, then the plugin tools; every input schema compiles.
  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  const ops = names.filter((n) => !n.includes(":"));
  assert.deepEqual(names, [...ops, "lookup:find", "oddball:weird"]);
  assert.deepEqual([...ops].sort(), ops);
  assert.equal(new Set(ops).size, ops.length);
  for (const name of ["search", "task.create", "task.read", "task.update", "task.delete"]) {
    assert.ok(ops.includes(name), `missing tool ${name}`);
  }
  const ajv = new Ajv2020({ strict: false, validateFormats: false });
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object", tool.name);
    ajv.compile(tool.inputSchema);
    if (!tool.name.includes(":")) assert.match(tool.description, /^Corvane operation `[^`]+` \((read-only|MUTATING)\)\./);
  }
  assert.deepEqual(tools.at(-1).inputSchema, { type: "object" });

  // A created task is found by search.
  const created = await call("task.create", { title: "Calibrate the flux capacitor" });
  assert.equal(created.kind, "mutating");
  const id = created.output.id;
  const found = await call("search", { query: "flux" });
  assert.ok(JSON.stringify(found.output).includes(id), JSON.stringify(found));

  // A preview writes nothing.
  const preview = await call("task.create", { title: "Only a preview", preview: true });
  assert.equal(preview.kind, "preview");
  const counter = Number(id.split("-")[1]);
  const nextId = `T-${String(counter + 1).padStart(3, "0")}`;
  assert.ok(!existsSync(join(root, "tasks", `${nextId}.md`)));

  // The same idempotency key twice gives the same result and one task.
  const first = await call("task.create", { title: "Once", idempotency_key: "sdk-once" });
  const again = await call("task.create", { title: "Once", idempotency_key: "sdk-once" });
  assert.deepEqual(again, first);
  const audit = await call("audit.list", {});
  assert.ok(JSON.stringify(audit).includes("mcp:sdk-test"));

  // Resources: tasks and top-level documents; reading returns the Markdown body.
  const { resources } = await client.listResources();
  const taskUri = resources.find((r) => r.uri.endsWith(`/tasks/${id}`))?.uri;
  const docUri = resources.find((r) => r.uri.endsWith("/docs/guide.md"))?.uri;
  assert.ok(taskUri && docUri, JSON.stringify(resources.map((r) => r.uri)));
  const task = await client.readResource({ uri: taskUri });
  assert.equal(task.contents[0].mimeType, "text/markdown");
  assert.equal(typeof task.contents[0].text, "string");
  // Documents are read through the doc.read operation once it is registered.
  if (ops.includes("doc.read")) {
    const doc = await client.readResource({ uri: docUri });
    assert.equal(doc.contents[0].text, "Read me first.\n");
  } else {
    console.log("MCP client test: doc.read is not registered yet; document read skipped");
  }

  // Prompts.
  const { prompts } = await client.listPrompts();
  assert.equal(prompts.length, 6);
  const roll = await client.getPrompt({ name: "subtask-roll-up", arguments: { task_id: id } });
  assert.ok(roll.messages[0].content.text.includes(`parent:${id}`));
  await assert.rejects(client.getPrompt({ name: "subtask-roll-up", arguments: {} }), (err) => {
    assert.equal(err.code, -32602);
    assert.match(err.message, /prompt `subtask-roll-up` requires argument `task_id`/);
    return true;
  });

  // What the server mends on its own comes with its next tool answer, as a warning item after the
  // operation's output: here `.corvane` renamed aside under it.
  renameSync(join(root, ".corvane"), join(root, ".corvane.aside"));
  const warned = await client.callTool({ name: "task.read", arguments: { id } });
  assert.equal(warned.isError, false);
  assert.equal(warned.content.length, 2);
  assert.equal(JSON.parse(warned.content[0].text).kind, "read");
  assert.equal(warned.content[1].type, "text");
  assert.match(warned.content[1].text, /^warning: .*\.corvane was moved to .*\.corvane\.aside while in use/);
  console.log(`MCP client test passed: ${ops.length} operation tools, ${resources.length} resources`);
} finally {
  await client?.close();
  cleanup();
}
