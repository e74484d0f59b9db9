#pragma once
// An asset table over Brotli-compressed files embedded in the executable, looked up through a
// perfect hash built at build time: one hash, one slot, one exact comparison of the key.
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/webview/types.h"

namespace pellix::webview {

struct BrotliAsset {
  std::string_view key;  // "/index.html": exact, case-sensitive, with the leading "/"
  std::span<const std::uint8_t> compressed;
  std::size_t decoded_size = 0;
};

// FNV-1a over the seed and the key, then a final mix so that the low bits (the slot) depend on
// every bit of the input; the generator picks a seed without collisions.
constexpr std::uint32_t asset_hash(std::uint32_t seed, std::string_view key) {
  std::uint32_t h = 2166136261u;
  for (int i = 0; i < 4; ++i) {
    h ^= (seed >> (8 * i)) & 0xffu;
    h *= 16777619u;
  }
  for (char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

class BrotliAssetTable final : public AssetTable {
 public:
  // slots.size() is a power of two; each slot holds an index into entries or -1.
  constexpr BrotliAssetTable(std::span<const BrotliAsset> entries, std::span<const std::int8_t> slots,
                             std::uint32_t seed)
      : entries_(entries), slots_(slots), seed_(seed) {}

  std::optional<std::string> get(std::string_view key) const override;
  std::vector<std::string_view> keys() const override;
  const BrotliAsset* find(std::string_view key) const;
  std::span<const BrotliAsset> entries() const { return entries_; }

 private:
  std::span<const BrotliAsset> entries_;
  std::span<const std::int8_t> slots_;
  std::uint32_t seed_;
};

}  // namespace pellix::webview
