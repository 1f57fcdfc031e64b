#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane::blake3 {

using Digest = std::array<std::uint8_t, 32>;

namespace detail {
// The chunk being filled: its chaining value so far and its last, still uncompressed block.
struct ChunkState {
  std::array<std::uint32_t, 8> cv;
  std::uint64_t counter;
  std::array<std::uint8_t, 64> block;
  std::uint8_t block_len;
  std::uint8_t blocks_compressed;
};
}  // namespace detail

// Incremental BLAKE3 hashing (unkeyed, default mode, 32-byte output).
class Hasher {
 public:
  Hasher();
  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  Digest finalize() const;
  // Extended output of any length (the XOF), starting at offset 0.
  void finalize_xof(std::span<std::uint8_t> out) const;

 private:
  // Adds the chaining value of the chunk with that counter, merging the subtrees it completes.
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t counter);

  detail::ChunkState chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> cv_stack_;
  std::uint8_t cv_stack_len_ = 0;
};

Digest hash(std::span<const std::uint8_t> bytes);
Digest hash(std::string_view bytes);

// 64 lowercase hexadecimal digits, most significant nibble of the first byte first.
std::string to_hex(const Digest& d);
std::string hash_hex(std::string_view bytes);

}  // namespace corvane::blake3
