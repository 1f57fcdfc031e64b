#include "common/record_writer.h"

#include <numeric>

namespace corvane::record::detail {

std::vector<std::size_t> key_order(const RecordMeta& m) {
  std::vector<std::size_t> order(m.fields.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return m.fields[a].key < m.fields[b].key; });
  return order;
}

}  // namespace corvane::record::detail
