#pragma once

// The names of the JSON types, for headers that only mention them in declarations. A file that
// builds, reads or copies a value includes common/json.h.
#include <nlohmann/json_fwd.hpp>

namespace corvane::json {

// A dynamic JSON value; objects keep their keys in ascending byte order.
using Value = nlohmann::json;
// A JSON value whose objects keep their members in insertion order.
using Ordered = nlohmann::ordered_json;

struct Position;
struct DecodeError;
struct Node;
class PrettyWriter;

}  // namespace corvane::json
