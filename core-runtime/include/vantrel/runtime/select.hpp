#pragma once
// Races: select waits for the first of up to eight awaitables, with_timeout for a value or a
// deadline.
//
// Every branch runs as a child of the calling task, on its strand. The first branch to finish
// (with a value or by throwing) wins; of branches ready together, the winner is the first in a
// rotation from a random start. The others are cancelled, and select returns only once every
// one of them has ended and cleaned up. A loser that completed anyway (its value was already
// taken when the cancellation landed) hands its value back in the result too, so a channel
// receive in a losing branch never loses an item.
//
// An Asio operation in a branch must be wrapped with `cancellable(io, op)`, or the branch
// cannot be cancelled and select waits for it.

#include <array>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "vantrel/runtime/detail/core.hpp"
#include "vantrel/runtime/detail/deferred.hpp"
#include "vantrel/runtime/time.hpp"

namespace vantrel::rt {

template <class T>
using BranchValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class... Ts>
struct SelectResult {
  std::size_t index;                                 // the winner
  std::tuple<std::optional<BranchValue<Ts>>...> values;  // the winner's, and any loser's that completed
  template <std::size_t I>
  auto& get() noexcept {
    return std::get<I>(values);
  }
};

struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

namespace detail {

std::size_t random_index(std::size_t n) noexcept;
Strand new_strand(RuntimeCore* rt);

template <class... Ts>
struct SelectState final : ListOwner {
  static constexpr std::size_t N = sizeof...(Ts);
  std::tuple<std::optional<BranchValue<Ts>>...> values;
  std::array<FiberCore*, N> fibers{};
  std::size_t winner = N;
  std::exception_ptr error;
  std::size_t remaining = N;

  ~SelectState() override {
    for (FiberCore* f : fibers) {
      if (f) f->release();
    }
  }

  void branch_done(std::size_t i, bool has_value, std::exception_ptr err) {
    std::array<FiberCore*, N> losers{};
    Deferred d;
    {
      std::lock_guard lk(mutex);
      bool counts = has_value || (err && !fibers[i]->is_cancelled());
      if (winner == N && counts) {
        winner = i;
        error = has_value ? nullptr : err;
        for (std::size_t k = 0; k < N; ++k) {
          if (k != i) {
            fibers[k]->add_ref();
            losers[k] = fibers[k];
          }
        }
      }
      if (--remaining == 0) {
        while (WaitOp* op = waiters.pop_front()) complete<Unit>(d, op, Unit{});
      }
    }
    for (FiberCore* f : losers) {
      if (f) {
        f->cancel();
        f->release();
      }
    }
  }
};

template <std::size_t I, class St, class T>
awaitable<void> run_branch(std::shared_ptr<St> st, awaitable<T> body) {
  std::exception_ptr err;
  bool has = false;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      std::lock_guard lk(st->mutex);
      std::get<I>(st->values).emplace();
    } else {
      T v = co_await std::move(body);
      std::lock_guard lk(st->mutex);
      std::get<I>(st->values).emplace(std::move(v));
    }
    has = true;
  } catch (...) {
    err = std::current_exception();
  }
  st->branch_done(I, has, err);
}

template <class St, class Tuple, std::size_t... Is>
void start_branches(const std::shared_ptr<St>& st, Tuple& aws, std::index_sequence<Is...>) {
  constexpr std::size_t N = sizeof...(Is);
  std::array<void (*)(const std::shared_ptr<St>&, Tuple&), N> starters{
      +[](const std::shared_ptr<St>& s, Tuple& t) {
        asio::co_spawn(asio::any_io_executor(TaskExecutor(s->fibers[Is])),
                       run_branch<Is>(s, std::move(std::get<Is>(t))), asio::detached);
      }...};
  std::size_t first = random_index(N);
  for (std::size_t k = 0; k < N; ++k) starters[(first + k) % N](st, aws);
}

}  // namespace detail

template <class... Ts>
  requires(sizeof...(Ts) >= 1 && sizeof...(Ts) <= 8)
awaitable<SelectResult<Ts...>> select(awaitable<Ts>... branches) {
  using St = detail::SelectState<Ts...>;
  auto* parent = co_await detail::current_fiber();
  detail::throw_if_cancelled(parent);
  detail::RuntimeCore* rt = parent ? parent->runtime : detail::current_core();
  if (!rt) throw RuntimeGone{};
  auto st = std::make_shared<St>();
  detail::Strand strand = parent ? parent->strand : detail::new_strand(rt);
  for (auto& f : st->fibers) f = new detail::FiberCore(rt, strand, parent);
  if (parent) {
    for (auto* f : st->fibers) parent->add_child(f);
  }
  std::tuple<awaitable<Ts>...> aws(std::move(branches)...);
  detail::start_branches(st, aws, std::index_sequence_for<Ts...>{});
  // Not cancellable: an abort reaches the branches through the parent, and this wait lasts
  // until every branch has ended.
  co_await detail::suspend<detail::Unit>(
      *st,
      [st = st.get()](detail::WaitOp& op) {
        if (st->remaining == 0) {
          static_cast<detail::ValueOp<detail::Unit>&>(op).value.emplace();
          return false;
        }
        st->waiters.push_back(&op);
        return true;
      },
      false);
  if (parent) {
    for (auto* f : st->fibers) parent->remove_child(f);
  }
  std::lock_guard lk(st->mutex);
  if (st->winner == St::N) throw TaskAborted{};
  if (st->error) std::rethrow_exception(st->error);
  co_return SelectResult<Ts...>{st->winner, std::move(st->values)};
}

// The value of `op`, or TimedOut when `d` passes first. A value ready at the deadline wins.
template <class T>
awaitable<std::expected<T, TimedOut>> with_timeout(awaitable<T> op, Duration d) {
  auto r = co_await select(std::move(op), sleep(d));
  auto& v = r.template get<0>();
  if (!v) co_return std::unexpected(TimedOut{});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*v);
  }
}

}  // namespace vantrel::rt
