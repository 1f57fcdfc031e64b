/*
 * Builds the two tables that write_members computes once per instantiation, so that writing a
 * record needs no sorting of its keys.
 */
#include "common/record_writer.h"

#include <numeric>

namespace corvane::record::detail {

std::vector<std::size_t> key_order(const RecordMeta& m) {
  std::vector<std::size_t> order(m.fields.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not fields, because member slots and key texts stay in declared order: keys
  // "b", "a" give {1, 0}.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return m.fields[a].key < m.fields[b].key; });
  return order;
}

std::vector<std::string> member_key_texts(const RecordMeta& m) {
  std::vector<std::string> texts;
  texts.reserve(m.fields.size());
  for (const auto& f : m.fields) texts.push_back(json::member_key_text(f.key));
  return texts;
}

}  // namespace corvane::record::detail
