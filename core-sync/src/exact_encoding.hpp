#pragma once
// Writes a label, an optional format version 0 and a value into one wiping buffer sized exactly
// beforehand, so no growth step leaves a partial copy of a value in freed memory.

#include <string_view>

#include "vantrel/crypto/base/secret_codec.hpp"
#include "vantrel/sync/sync_error.hpp"

namespace vantrel::sync::detail {

template <class T>
SyncResult<crypto::SecretBytes> encode_exact(std::string_view label, bool versioned, const T& v) {
  proto::SizeSink size;
  if (!proto::encode_value(size, v)) return std::unexpected(SyncError::corrupt());
  crypto::SecretBytes out;
  out.reserve(label.size() + (versioned ? 1 : 0) + size.size());
  out.insert(out.end(), label.begin(), label.end());
  if (versioned) out.push_back(0x00);
  crypto::SecretBufferSink sink(out);
  if (!proto::encode_value(sink, v)) return std::unexpected(SyncError::corrupt());
  return out;
}

}  // namespace vantrel::sync::detail
