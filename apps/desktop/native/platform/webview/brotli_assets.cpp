#include "platform/webview/brotli_assets.h"

#include <brotli/decode.h>

namespace pellix::webview {

const BrotliAsset* BrotliAssetTable::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  std::int8_t index = slots_[asset_hash(seed_, key) & (slots_.size() - 1)];
  if (index < 0) return nullptr;
  const BrotliAsset& entry = entries_[static_cast<std::size_t>(index)];
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::string> BrotliAssetTable::get(std::string_view key) const {
  const BrotliAsset* entry = find(key);
  if (!entry) return std::nullopt;
  std::string out(entry->decoded_size, '\0');
  std::size_t size = out.size();
  auto result = BrotliDecoderDecompress(entry->compressed.size(), entry->compressed.data(), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry->decoded_size) return std::nullopt;
  return out;
}

std::vector<std::string_view> BrotliAssetTable::keys() const {
  std::vector<std::string_view> out;
  for (const BrotliAsset& e : entries_) out.push_back(e.key);
  return out;
}

}  // namespace pellix::webview
