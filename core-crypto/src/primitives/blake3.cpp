/*
 * Wraps the BLAKE3 C library for plain, keyed and derive-key hashing. The free functions run init,
 * update and finalize on a StackHasher that is wiped on return. Blake3Hasher does the same
 * incrementally, with the library's state placed inside its own byte array state_, which each
 * constructor path has to initialise before update or finalize reads it.
 */
#include "vantrel/crypto/primitives/blake3.hpp"

#include <blake3.h>

#include <cstring>
#include <new>

namespace vantrel::crypto {
namespace {

// Placement new puts a blake3_hasher into state_, so a library whose struct has outgrown that
// storage stops the build here instead of writing past the array.
static_assert(sizeof(blake3_hasher) <= 1912, "Blake3Hasher storage too small");
static_assert(alignof(blake3_hasher) <= 8, "Blake3Hasher storage under-aligned");

// The derive-key context is hashed as raw bytes: labels are ASCII, but nothing here needs a
// terminating NUL, so a view into a larger string is fine.
void init_derive(blake3_hasher& h, std::string_view context) noexcept {
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
}

// Wipes a hasher held on the stack (the keyed and derive-key states hold key material).
struct StackHasher {
  blake3_hasher h;
  // Leaves h uninitialised, so an init call has to come before the first update.
  StackHasher() noexcept {}
  ~StackHasher() { wipe(&h, sizeof h); }
};

}  // namespace

Digest32 blake3_hash(ByteView data) noexcept {
  StackHasher s;
  blake3_hasher_init(&s.h);
  blake3_hasher_update(&s.h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&s.h, out.data(), out.size());
  return out;
}

Digest32 blake3_hash_parts(std::span<const ByteView> parts) noexcept {
  StackHasher s;
  blake3_hasher_init(&s.h);
  // The parts are joined with no lengths or separators: "ab" then "c" gives the same digest as "a"
  // then "bc". Callers that need the boundaries to count must encode them in the parts.
  for (ByteView p : parts) blake3_hasher_update(&s.h, p.data(), p.size());
  Digest32 out;
  blake3_hasher_finalize(&s.h, out.data(), out.size());
  return out;
}

// Output of any length; its first 32 bytes equal blake3_hash of the same data.
void blake3_hash_xof(ByteView data, std::span<std::uint8_t> out) noexcept {
  StackHasher s;
  blake3_hasher_init(&s.h);
  blake3_hasher_update(&s.h, data.data(), data.size());
  blake3_hasher_finalize(&s.h, out.data(), out.size());
}

Key32 blake3_derive_key(std::string_view context, ByteView key_material) noexcept {
  const ByteView parts[] = {key_material};
  return blake3_derive_key_parts(context, parts);
}

Key32 blake3_derive_key_parts(std::string_view context, std::span<const ByteView> parts) noexcept {
  StackHasher s;
  init_derive(s.h, context);
  for (ByteView p : parts) blake3_hasher_update(&s.h, p.data(), p.size());
  Key32 out;
  blake3_hasher_finalize(&s.h, out.data(), out.size());
  return out;
}

Digest32 blake3_keyed_hash(std::span<const std::uint8_t, 32> key, ByteView data) noexcept {
  StackHasher s;
  blake3_hasher_init_keyed(&s.h, key.data());
  blake3_hasher_update(&s.h, data.data(), data.size());
  Digest32 out;
  blake3_hasher_finalize(&s.h, out.data(), out.size());
  return out;
}

// The hasher was created by placement new in a byte array, so the cast pointer is laundered before
// it is used as a blake3_hasher.
#define VANTREL_B3_STATE(self) \
  (std::launder(reinterpret_cast<blake3_hasher*>((self).state_.data())))
#define VANTREL_B3_CSTATE(self) \
  (std::launder(reinterpret_cast<const blake3_hasher*>((self).state_.data())))

Blake3Hasher::Blake3Hasher() noexcept { blake3_hasher_init(new (state_.data()) blake3_hasher); }

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, 32> key) noexcept {
  // Uninit skips the plain-mode setup; the next line must fill the state before h is used.
  Blake3Hasher h{Uninit{}};
  blake3_hasher_init_keyed(new (h.state_.data()) blake3_hasher, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) noexcept {
  Blake3Hasher h{Uninit{}};
  init_derive(*new (h.state_.data()) blake3_hasher, context);
  return h;
}

// The state may hold a key or derived key material. Each copy has its own state and wipes it
// separately.
Blake3Hasher::~Blake3Hasher() { wipe(state_.data(), state_.size()); }

// The library's state is a plain struct with no pointers into itself, so copying its bytes forks
// the hash: both objects continue independently from the same input.
Blake3Hasher::Blake3Hasher(const Blake3Hasher& o) noexcept : state_(o.state_) {}

Blake3Hasher& Blake3Hasher::operator=(const Blake3Hasher& o) noexcept {
  state_ = o.state_;
  return *this;
}

Blake3Hasher& Blake3Hasher::update(ByteView data) noexcept {
  blake3_hasher_update(VANTREL_B3_STATE(*this), data.data(), data.size());
  return *this;
}

Digest32 Blake3Hasher::finalize() const noexcept {
  Digest32 out;
  // Finalizing leaves the state untouched, so more input can follow and a later digest covers all
  // of it.
  blake3_hasher_finalize(VANTREL_B3_CSTATE(*this), out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize_xof(std::span<std::uint8_t> out, std::uint64_t seek) const noexcept {
  // seek is a byte offset into the output stream: 32 with a 32-byte out yields bytes 32 to 63,
  // directly after those finalize returns.
  blake3_hasher_finalize_seek(VANTREL_B3_CSTATE(*this), seek, out.data(), out.size());
}

// Drops the input but keeps the mode and key, so a keyed hasher stays keyed.
void Blake3Hasher::reset() noexcept { blake3_hasher_reset(VANTREL_B3_STATE(*this)); }

#undef VANTREL_B3_STATE
#undef VANTREL_B3_CSTATE

}  // namespace vantrel::crypto
