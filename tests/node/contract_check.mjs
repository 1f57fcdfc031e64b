// Checks the committed operations contract with a real JSON Schema validator, then validates
// values the built program produces against it: the schemas must accept what the encoders write.
//
//   node tests/node/contract_check.mjs <path of corvane-cli> <contract folder>

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import Ajv2020 from "ajv/dist/2020.js";
import addFormats from "ajv-formats";

import { callTool, connectServe, programArg, run, scratchSetup } from "./harness.mjs";

const USAGE = "node contract_check.mjs <corvane-cli> <contract folder>";
const program = programArg(USAGE);
const contractDir = process.argv[3];
if (!contractDir) {
  console.error(`usage: ${USAGE}`);
  process.exit(2);
}

const META_SCHEMA = "https://json-schema.org/draft/2020-12/schema";

// Every format the schema generator can write. The unsigned ones carry their own range check,
// the others come from ajv-formats.
const unsigned = (max) => ({ type: "number", validate: (n) => Number.isInteger(n) && n >= 0 && n <= max });
const CUSTOM_FORMATS = {
  uint8: unsigned(255),
  uint32: unsigned(2 ** 32 - 1),
  uint64: unsigned(2 ** 64 - 1),
  uint: unsigned(2 ** 64 - 1),
};
const STANDARD_FORMATS = ["date", "date-time", "uuid", "int64", "double"];
const KNOWN_FORMATS = new Set([...Object.keys(CUSTOM_FORMATS), ...STANDARD_FORMATS]);

// Union types ("type": ["string", "null"]) are how the generator writes an optional value.
const ajv = new Ajv2020({ strict: true, allowUnionTypes: true, allErrors: true });
addFormats(ajv, STANDARD_FORMATS);
for (const [name, format] of Object.entries(CUSTOM_FORMATS)) ajv.addFormat(name, format);

const readJson = (path) => JSON.parse(readFileSync(path, "utf8"));
const errorsText = (errors) => ajv.errorsText(errors, { separator: "\n  " });

// Members whose values are data, not schemas: a "format" member inside them is no format.
const DATA_KEYWORDS = new Set(["const", "default", "enum", "examples"]);
// Members whose values map names to schemas.
const SCHEMA_MAPS = new Set(["$defs", "properties", "patternProperties", "dependentSchemas"]);

// Every "format" keyword of a schema, with where it stands.
function formatsOf(schema, where, found = []) {
  if (Array.isArray(schema)) {
    schema.forEach((s, i) => formatsOf(s, `${where}/${i}`, found));
  } else if (schema !== null && typeof schema === "object") {
    for (const [key, value] of Object.entries(schema)) {
      if (DATA_KEYWORDS.has(key)) continue;
      if (key === "format") {
        found.push({ format: value, where: `${where}/format` });
      } else if (SCHEMA_MAPS.has(key)) {
        for (const [name, s] of Object.entries(value)) formatsOf(s, `${where}/${key}/${name}`, found);
      } else {
        formatsOf(value, `${where}/${key}`, found);
      }
    }
  }
  return found;
}

// Validates a schema against the 2020-12 meta-schema, checks its formats and compiles it in
// strict mode.
function compileChecked(schema, where) {
  assert.equal(schema.$schema, META_SCHEMA, `${where}: $schema`);
  assert.ok(ajv.validateSchema(schema), `${where}: not a valid 2020-12 schema:\n  ${errorsText(ajv.errors)}`);
  for (const { format, where: at } of formatsOf(schema, where)) {
    assert.ok(KNOWN_FORMATS.has(format), `${at}: format ${JSON.stringify(format)} is not one the generator writes`);
  }
  try {
    return ajv.compile(schema);
  } catch (err) {
    throw new Error(`${where}: does not compile: ${err.message}`);
  }
}

function assertValid(validate, value, what) {
  const ok = validate(value);
  assert.ok(ok, `${what} does not match its schema:\n  ${errorsText(validate.errors)}\nvalue: ${JSON.stringify(value)}`);
}

// The contract files.
const typeValidators = new Map();
for (const file of readdirSync(join(contractDir, "types")).sort()) {
  assert.match(file, /^[A-Za-z0-9]+\.schema\.json$/, `types/${file}`);
  const name = file.slice(0, -".schema.json".length);
  const schema = readJson(join(contractDir, "types", file));
  assert.equal(schema.title, name, `types/${file}: title`);
  typeValidators.set(name, compileChecked(schema, `types/${file}`));
}

function typeValidator(type) {
  const validate = typeValidators.get(type);
  assert.ok(validate, `no schema for ${type}`);
  return validate;
}

const pathKey = (name) => name.replaceAll(".", "_");

const operations = new Map();
for (const file of readdirSync(join(contractDir, "operations")).sort()) {
  const where = `operations/${file}`;
  const entry = readJson(join(contractDir, "operations", file));
  assert.deepEqual(Object.keys(entry).sort(), ["input", "name", "output", "side_effect_class"], where);
  assert.equal(typeof entry.name, "string", `${where}: name`);
  assert.match(entry.name, /^[a-z_]+(\.[a-z_]+)*$/, `${where}: name`);
  assert.equal(file, `${pathKey(entry.name)}.schema.json`, `${where}: file stem of ${entry.name}`);
  assert.ok(["readonly", "mutating"].includes(entry.side_effect_class), `${where}: side_effect_class ${entry.side_effect_class}`);
  assert.ok(!operations.has(entry.name), `${where}: ${entry.name} twice`);
  operations.set(entry.name, {
    ...entry,
    validateInput: compileChecked(entry.input, `${where}#input`),
    validateOutput: compileChecked(entry.output, `${where}#output`),
  });
}

// The OpenAPI document: one POST path per operation, embedding the operation's own schemas with
// their definitions moved to the document's shared components.
const openapi = readJson(join(contractDir, "openapi.json"));
assert.deepEqual(Object.keys(openapi).sort(), ["components", "info", "openapi", "paths"], "openapi.json members");
assert.deepEqual(Object.keys(openapi.components), ["schemas"], "openapi.json components");

// A schema as the document holds it: references to "#/$defs/X" point at "#/components/schemas/X".
function pointAtComponents(schema) {
  if (Array.isArray(schema)) return schema.map(pointAtComponents);
  if (schema === null || typeof schema !== "object") return schema;
  return Object.fromEntries(
    Object.entries(schema).map(([key, value]) => {
      if (DATA_KEYWORDS.has(key)) return [key, value];
      if (key === "$ref") return [key, value.replace(/^#\/\$defs\//, "#/components/schemas/")];
      if (SCHEMA_MAPS.has(key)) {
        return [key, Object.fromEntries(Object.entries(value).map(([name, s]) => [name, pointAtComponents(s)]))];
      }
      return [key, pointAtComponents(value)];
    }),
  );
}

// Where an operation root carries a definition, the document has it once among its components;
// the any-value definition `true` stands there as the empty object, which accepts the same values.
const components = new Map();
function embedded(root, where) {
  const { $defs: defs = {}, ...rest } = root;
  for (const [name, def] of Object.entries(defs)) {
    const want = pointAtComponents(def === true ? {} : def);
    assert.deepEqual(openapi.components.schemas[name], want, `${where}: components.schemas.${name}`);
    components.set(name, want);
  }
  return pointAtComponents(rest);
}
assert.equal(openapi.openapi, "3.1.0");
assert.deepEqual(Object.keys(openapi.info).sort(), ["description", "title", "version"], "openapi.json info");
for (const key of ["description", "title", "version"]) assert.equal(typeof openapi.info[key], "string", `info.${key}`);
assert.deepEqual(
  Object.keys(openapi.paths).sort(),
  [...operations.keys()].map((name) => `/ops/${pathKey(name)}`).sort(),
  "openapi.json: one path per operation",
);
for (const [name, entry] of operations) {
  const path = `/ops/${pathKey(name)}`;
  assert.deepEqual(Object.keys(openapi.paths[path]), ["post"], `${path}: methods`);
  const op = openapi.paths[path].post;
  assert.equal(op.operationId, name, `${path}: operationId`);
  assert.equal(op["x-side-effect-class"], entry.side_effect_class, `${path}: x-side-effect-class`);
  assert.deepEqual(
    op.requestBody,
    { required: true, content: { "application/json": { schema: embedded(entry.input, `${path} input`) } } },
    `${path}: requestBody`,
  );
  assert.deepEqual(
    op.responses,
    {
      200: {
        description: "Operation result",
        content: { "application/json": { schema: embedded(entry.output, `${path} output`) } },
      },
    },
    `${path}: responses`,
  );
}
assert.deepEqual(Object.keys(openapi.components.schemas).sort(), [...components.keys()].sort(), "components.schemas");

// Values the program writes.
const { scratch, env, cleanup } = scratchSetup("corvane-contract-");

const validateFile = (type, path) => assertValid(typeValidator(type), readJson(path), path);

// Where an output carries published records: the output is one (`whole`), or every element of
// it holds one (`each`).
const whole = (type) => (output) => [[type, output]];
const each = (type, pick = (item) => item) => (output) => output.map((item) => [type, pick(item)]);

// One call of each read-only operation on the sample project, in a table; `nonEmpty` where an
// empty answer would leave the schema untested, `records` where the output holds published types.
function readOnlyCalls(ids) {
  return [
    ["audit.list", {}, { nonEmpty: true }],
    ["audit.list", { op_name: "task.update", limit: 5 }, { nonEmpty: true }],
    ["comment.list", { task_id: ids.task }, { nonEmpty: true, records: each("Comment") }],
    ["doc.read", { path: "intro.md" }, { records: whole("DocFile") }],
    ["doc.read", { path: "architecture/overview.md" }, { records: whole("DocFile") }],
    ["docs.tree", {}, { nonEmpty: true }],
    ["docs.tree", { root_rel: "architecture" }, { nonEmpty: true }],
    ["epic.activity", { epic_id: ids.epic }, { nonEmpty: true }],
    ["epic.list", {}, { nonEmpty: true }],
    ["epic.read", { id: ids.epic }, { records: whole("EpicFile") }],
    ["explorer.tree", {}, { nonEmpty: true }],
    ["graph.read", {}],
    ["graph.read", { focus_id: ids.task, depth: 2 }],
    ["milestone.list", {}, { nonEmpty: true }],
    ["milestone.read", { id: "MS-001" }, { records: whole("MilestoneFile") }],
    ["plugin.list", {}, { nonEmpty: true, records: each("PluginManifest", (p) => p.manifest) }],
    ["project.export", { format: "json", include_docs: true }],
    ["project.export", { format: "ndjson", include_docs: false }],
    ["search", { query: "invoice" }, { nonEmpty: true }],
    ["search", { query: "architecture", include_docs: true, limit: 3 }, { nonEmpty: true }],
    ["sprint.list", {}, { nonEmpty: true }],
    ["sprint.list", { active_only: true }],
    ["sprint.read", { id: "SP-001" }, { records: whole("SprintFile") }],
    ["task.activity", { task_id: ids.task }, { nonEmpty: true }],
    ["task.attachment.read", { task_id: ids.task, attachment_id: ids.attachment }],
    ["task.list_by_epic", { epic_name: "MVP" }, { nonEmpty: true }],
    ["task.list_by_sprint", { sprint_name: "Sprint 11" }, { nonEmpty: true }],
    ["task.read", { id: ids.task }, { records: whole("TaskFile") }],
    ["template.list", { kind: "task" }, { nonEmpty: true }],
    ["template.list", { kind: "doc" }, { nonEmpty: true }],
    ["theme.list", {}, { nonEmpty: true }],
    ["theme.read", { id: "paper" }],
  ];
}

let client;
// Calls an operation with an input its schema accepts and checks the output against the
// operation's output schema, and the published records it carries against theirs.
async function callChecked(name, args, kind, { records = () => [] } = {}) {
  const entry = operations.get(name);
  assert.ok(entry, `${name} is not in the contract`);
  assertValid(entry.validateInput, args, `input of ${name}`);
  const result = await callTool(client, name, args);
  assert.equal(result.kind, kind, `${name}: result kind`);
  const what = `output of ${name} ${JSON.stringify(args)}`;
  assertValid(entry.validateOutput, result.output, what);
  for (const [type, value] of records(result.output)) assertValid(typeValidator(type), value, `${type} in ${what}`);
  return result.output;
}

try {
  // project.json of a fresh project and of one made from a starter.
  const fresh = join(scratch, "fresh");
  run(program, env, ["init", fresh, "--name", "Fresh"]);
  validateFile("ProjectFile", join(fresh, "project.json"));
  const root = join(scratch, "sample");
  run(program, env, ["init", root, "--name", "Sample", "--starter", "sample"]);
  validateFile("ProjectFile", join(root, "project.json"));

  // The per-user settings file, as `me set` writes it.
  const me = spawnSync(program, ["me", "set", "--id", "ana", "--display-name", "Ana Lima"], { env, encoding: "utf8" });
  assert.equal(me.status, 0, `me set: ${me.stderr}`);
  validateFile("AppSettings", env.CORVANE_SETTINGS_PATH);

  // One installed plugin, so that the plugin list carries a manifest.
  mkdirSync(join(env.CORVANE_PLUGINS_DIR, "lookup"), { recursive: true });
  writeFileSync(
    join(env.CORVANE_PLUGINS_DIR, "lookup", "plugin.json"),
    JSON.stringify({ id: "lookup", name: "Lookup", version: "1.0.0", manifest_version: 1, permissions: ["search"] }),
  );

  client = await connectServe(program, env, root, "contract-check");
  const { tools } = await client.listTools();
  const ops = tools.filter((t) => !t.name.includes(":"));
  const toolClasses = new Map(
    ops.map((t) => [t.name, /\((read-only|MUTATING)\)/.exec(t.description)?.[1] === "MUTATING" ? "mutating" : "readonly"]),
  );
  assert.deepEqual([...toolClasses.keys()].sort(), [...operations.keys()].sort(), "served tools and contract operations");
  for (const [name, entry] of operations) {
    assert.equal(toolClasses.get(name), entry.side_effect_class, `${name}: class served and published`);
  }

  // A few changes through the program, so that history, comments and attachments have content.
  const ids = { task: "T-001", epic: "EPIC-001" };
  await callChecked("task.update", { id: ids.task, tags: ["infra", "ci", "contract"] }, "mutating");
  await callChecked("comment.add", { task_id: ids.task, body: "Checked against the contract." }, "mutating", {
    records: (output) => [["Comment", output.comment]],
  });
  const added = await callChecked(
    "task.attachment.add",
    { task_id: ids.task, filename: "notes.txt", content_base64: Buffer.from("notes\n").toString("base64") },
    "mutating",
    { records: (output) => [["Attachment", output.attachment]] },
  );
  ids.attachment = added.attachment.id;

  const calls = readOnlyCalls(ids);
  const readOnly = [...operations.values()].filter((e) => e.side_effect_class === "readonly").map((e) => e.name);
  assert.deepEqual([...new Set(calls.map(([name]) => name))].sort(), readOnly.sort(), "every read-only operation is called");
  for (const [name, args, { nonEmpty = false, records } = {}] of calls) {
    const output = await callChecked(name, args, "read", { records });
    if (nonEmpty) assert.ok(Array.isArray(output) && output.length > 0, `${name} ${JSON.stringify(args)}: empty output`);
  }
  console.log(
    `contract check passed: ${typeValidators.size} types, ${operations.size} operations, ${calls.length} read-only calls validated`,
  );
} finally {
  await client?.close();
  cleanup();
}
