#pragma once
// A BLAKE3 hasher that runs beside its caller: the caller hands over byte ranges in order and the
// lane's own thread hashes them, so a stream's hashing overlaps its cipher instead of adding to
// it. Until `start` (or when no thread can be made) every hand-over is hashed at once on the
// caller's thread, which keeps small payloads free of a thread.
//
// One caller thread at a time. A range handed over must stay unchanged and alive until `wait`
// has returned for it (or the lane is destroyed, which lets the thread finish what it holds and
// joins it).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {

class HashLane {
 public:
  HashLane() noexcept = default;
  ~HashLane();
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;

  // Starts the lane's thread; false (the lane stays on the caller's thread) when none can be made.
  bool start() noexcept;
  bool running() const noexcept { return thread_.joinable(); }

  // Adds `bytes` to the running hash.
  void update(ByteView bytes) noexcept;
  // Writes the hash of everything added since the last `finish` (or the start) to `out` and
  // begins a new one; `out` is written by the time `wait` returns.
  void finish(Digest32& out) noexcept;
  // Until everything handed over so far is hashed.
  void wait() noexcept;
  // The hash so far; only after `wait`.
  Digest32 digest() const noexcept { return hasher_.finalize(); }

 private:
  struct Item {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    Digest32* out = nullptr;  // a finish when set
  };
  static constexpr std::uint32_t kRing = 256;

  void post(const Item& item) noexcept;
  void apply(const Item& item) noexcept;
  void run() noexcept;

  Blake3Hasher hasher_;
  Item ring_[kRing];
  std::atomic<std::uint32_t> posted_{0};
  std::atomic<std::uint32_t> done_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace vantrel::crypto
