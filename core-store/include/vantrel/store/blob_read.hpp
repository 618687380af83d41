#pragma once
// A blob read in two halves, so the file's read and opening run without the store's owner's lock:
// `locate_blob` (under the lock, like every store call) finds the blob's row, its file's path and
// a copy of its item's key; `read_located_blob` then reads and opens the file with no store at all.
// `store_get_blob` is the two in a row.
//
// Meant for a blob whose file nothing rewrites while it is read (a blob is written once and only
// ever removed). When the blob was deleted between the halves, its file is gone or being
// shredded, and the second half answers the error a missing or changed file gives (Io, or
// Tampered "blob"); the caller asks again under the lock for the answer that holds then.

#include <filesystem>
#include <optional>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/store/item_id.hpp"
#include "vantrel/store/store.hpp"
#include "vantrel/store/store_error.hpp"

namespace vantrel::store {

struct LocatedBlob {
  BlobId id{};
  ItemId owner{};
  crypto::Key32 key{};
  std::filesystem::path path;
};

// The blob's file and key, or none when no row names the blob; UnknownItem when its item's key
// is not in the store.
StoreResult<std::optional<LocatedBlob>> locate_blob(Store& store, const BlobId& blob_id);

// The blob's plaintext (a zeroing buffer): Io when the file cannot be read, Tampered "blob" when
// it does not open under the key (or is larger than any blob).
StoreResult<crypto::SecretBytes> read_located_blob(const LocatedBlob& blob);

}  // namespace vantrel::store
