/*
 * Builds a graph's JSON value from the fields its types describe.
 */
#include "graph/types.h"

namespace corvane::graph {

json::Value Graph::serialize() const { return record::to_value(*this); }

}  // namespace corvane::graph
