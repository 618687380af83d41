#include "sealing/hash_lane.hpp"

#include <exception>

namespace vantrel::crypto {

namespace {

// How long a waiter spins before it sleeps: a hand-over usually follows within a few
// microseconds (one 16 KiB piece of cipher work), and a sleep and wake-up cost more than that.
constexpr int kSpins = 4096;

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Until `a` holds something other than `seen`; gives what it holds then.
std::uint32_t await_change(const std::atomic<std::uint32_t>& a, std::uint32_t seen) noexcept {
  for (int i = 0; i < kSpins; ++i) {
    const std::uint32_t v = a.load(std::memory_order_acquire);
    if (v != seen) return v;
    relax();
  }
  a.wait(seen, std::memory_order_acquire);
  return a.load(std::memory_order_acquire);
}

}  // namespace

HashLane::~HashLane() {
  if (!thread_.joinable()) return;
  wait();
  stop_.store(true, std::memory_order_relaxed);
  posted_.fetch_add(1, std::memory_order_release);
  posted_.notify_one();
  thread_.join();
}

bool HashLane::start() noexcept {
  if (thread_.joinable()) return true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::exception&) {  // no thread (system_error) or no memory for its state
    return false;
  }
  return true;
}

void HashLane::apply(const Item& item) noexcept {
  if (item.out == nullptr) {
    hasher_.update(ByteView(item.data, item.size));
    return;
  }
  *item.out = hasher_.finalize();
  hasher_.reset();
}

void HashLane::post(const Item& item) noexcept {
  if (!thread_.joinable()) {
    apply(item);
    return;
  }
  const std::uint32_t n = posted_.load(std::memory_order_relaxed);
  std::uint32_t done = done_.load(std::memory_order_acquire);
  while (n - done == kRing) done = await_change(done_, done);
  ring_[n % kRing] = item;
  posted_.store(n + 1, std::memory_order_release);
  posted_.notify_one();
}

void HashLane::update(ByteView bytes) noexcept {
  if (!bytes.empty()) post(Item{bytes.data(), bytes.size(), nullptr});
}

void HashLane::finish(Digest32& out) noexcept { post(Item{nullptr, 0, &out}); }

void HashLane::wait() noexcept {
  if (!thread_.joinable()) return;
  const std::uint32_t n = posted_.load(std::memory_order_relaxed);
  std::uint32_t done = done_.load(std::memory_order_acquire);
  while (done != n) done = await_change(done_, done);
}

void HashLane::run() noexcept {
  std::uint32_t done = 0;
  std::uint32_t posted = 0;
  for (;;) {
    if (posted == done) posted = await_change(posted_, done);
    if (stop_.load(std::memory_order_relaxed)) return;
    while (done != posted) {
      apply(ring_[done % kRing]);
      done_.store(++done, std::memory_order_release);
      done_.notify_all();
    }
    posted = posted_.load(std::memory_order_acquire);
  }
}

}  // namespace vantrel::crypto
