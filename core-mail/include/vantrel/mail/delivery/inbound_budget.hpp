#pragma once
// The memory that incoming messages may hold while their content is collected: the declared
// sizes of the messages being received count against one budget for the engine and one per
// sending address. A header whose size does not fit is refused before any content is read; the
// reservation returns when its lease ends, on every path.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::mail {

inline constexpr std::uint64_t kInboundEngineBudget = 256ULL << 20;  // 256 MiB
inline constexpr std::uint64_t kInboundPeerBudget = 64ULL << 20;     // 64 MiB

class InboundBudget {
 public:
  explicit InboundBudget(std::uint64_t engine_limit = kInboundEngineBudget,
                         std::uint64_t peer_limit = kInboundPeerBudget)
      : engine_limit_(engine_limit), peer_limit_(peer_limit) {}
  InboundBudget(const InboundBudget&) = delete;
  InboundBudget& operator=(const InboundBudget&) = delete;

  // A reservation; returned when it is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : owner_(o.owner_), peer_(std::move(o.peer_)), bytes_(o.bytes_) {
      o.owner_ = nullptr;
    }
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = o.owner_;
        peer_ = std::move(o.peer_);
        bytes_ = o.bytes_;
        o.owner_ = nullptr;
      }
      return *this;
    }
    ~Lease() { release(); }
    void release() noexcept;

   private:
    friend class InboundBudget;
    InboundBudget* owner_ = nullptr;
    std::string peer_;
    std::uint64_t bytes_ = 0;
  };

  // None when `bytes` more would pass the engine's or the peer's limit.
  std::optional<Lease> reserve(std::string_view peer, std::uint64_t bytes);

  std::uint64_t in_use() const;
  std::uint64_t in_use(std::string_view peer) const;

 private:
  void give_back(const std::string& peer, std::uint64_t bytes) noexcept;

  const std::uint64_t engine_limit_;
  const std::uint64_t peer_limit_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> peers_;
};

}  // namespace vantrel::mail
