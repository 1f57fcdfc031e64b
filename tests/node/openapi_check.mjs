// Checks the committed OpenAPI document the way its users' tools read it: every reference
// resolves against the document itself, and an OpenAPI 3.1 validator accepts the whole.
//
//   node tests/node/openapi_check.mjs <openapi.json>

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";

import SwaggerParser from "@apidevtools/swagger-parser";

const file = process.argv[2];
if (!file) {
  console.error("usage: node openapi_check.mjs <openapi.json>");
  process.exit(2);
}
const doc = JSON.parse(readFileSync(file, "utf8"));

// Every "$ref" member of a value, with where it stands.
function refsOf(value, where, found = []) {
  if (Array.isArray(value)) {
    value.forEach((item, i) => refsOf(item, `${where}/${i}`, found));
  } else if (value !== null && typeof value === "object") {
    for (const [key, member] of Object.entries(value)) {
      if (key === "$ref" && typeof member === "string") found.push({ ref: member, where });
      refsOf(member, `${where}/${key}`, found);
    }
  }
  return found;
}

// The value a local JSON pointer ("#/a/b") names in the document, or undefined.
function resolve(pointer) {
  const tokens = pointer.slice(2).split("/").map((t) => t.replaceAll("~1", "/").replaceAll("~0", "~"));
  let at = doc;
  for (const token of tokens) {
    if (at === null || typeof at !== "object" || !Object.hasOwn(at, token)) return undefined;
    at = at[token];
  }
  return at;
}

const refs = refsOf(doc, "");
assert.ok(refs.length > 0, "the document holds no reference");
for (const { ref, where } of refs) {
  assert.ok(ref.startsWith("#/"), `${where}: ${ref} does not point into the document`);
  assert.notEqual(resolve(ref), undefined, `${where}: ${ref} does not resolve against the document`);
}

// Validates against the OpenAPI 3.1 schema, then dereferences every reference.
const api = await SwaggerParser.validate(file);
console.log(
  `openapi check passed: ${Object.keys(api.paths).length} paths, ${refs.length} references resolved`,
);
