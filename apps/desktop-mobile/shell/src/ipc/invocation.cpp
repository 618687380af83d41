#include "vantrel/shell/ipc/invocation.hpp"

#include <cstring>
#include <new>
#include <utility>

#include "vantrel/ipc/json/read_error.hpp"
#include "vantrel/proto/encoding/short_copy.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::shell {

namespace {
bool ascii_equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void release_vector(void* owner, std::uint8_t*, std::size_t) noexcept {
  delete static_cast<std::vector<std::uint8_t>*>(owner);
}

// Zeroes the whole in-place room as a fixed run of 16-byte stores, with no call (a single
// memset of the room compiles to `rep stos`, slow to start for 112 bytes). The empty asm with
// the room as its input and a memory clobber keeps the compiler from dropping the stores as dead
// ones (the room is freed or reused right after).
template <std::size_t N>
void wipe_room(char (&room)[N]) noexcept {
  static_assert(N % 16 == 0);
  [&]<std::size_t... I>(std::index_sequence<I...>) { (std::memset(room + I * 16, 0, 16), ...); }
  (std::make_index_sequence<N / 16>{});
  __asm__ __volatile__("" : : "r"(room) : "memory");
}

}  // namespace

BodyBytes::BodyBytes(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto* owned = new std::vector<std::uint8_t>(std::move(bytes));
  append(owned->data(), owned->size(), owned->capacity(), owned, &release_vector);
}

BodyBytes::BodyBytes(BodyBytes&& o) noexcept
    : chunks_(std::exchange(o.chunks_, {})), size_(std::exchange(o.size_, 0)) {}

BodyBytes& BodyBytes::operator=(BodyBytes&& o) noexcept {
  if (this != &o) {
    release_all();
    chunks_ = std::exchange(o.chunks_, {});
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

BodyBytes::~BodyBytes() { release_all(); }

void BodyBytes::append(std::uint8_t* data, std::size_t size, std::size_t room, void* owner,
                       ReleaseFn release) {
  if (size == 0) {
    release(owner, data, room);
    return;
  }
  try {
    chunks_.push_back({data, size, room, owner, release});
  } catch (...) {
    release(owner, data, room);
    throw;
  }
  size_ += size;
}

std::vector<std::uint8_t> BodyBytes::take() {
  std::vector<std::uint8_t> out;
  if (chunks_.size() == 1 && chunks_.front().release == &release_vector) {
    auto* owned = static_cast<std::vector<std::uint8_t>*>(chunks_.front().owner);
    out = std::move(*owned);
    out.resize(chunks_.front().size);
    delete owned;
    chunks_.clear();
    size_ = 0;
    return out;
  }
  out.reserve(size_);
  for (Chunk& c : chunks_) {
    out.insert(out.end(), c.data, c.data + c.size);
    c.release(c.owner, c.data, c.room);
    c.release = nullptr;
  }
  chunks_.clear();
  size_ = 0;
  return out;
}

void BodyBytes::wipe() noexcept {
  for (Chunk& c : chunks_) proto::wipe_bytes(c.data, c.size);
  release_all();
}

void BodyBytes::release_all() noexcept {
  for (Chunk& c : chunks_)
    if (c.release) c.release(c.owner, c.data, c.room);
  chunks_.clear();
  size_ = 0;
}

std::optional<std::string_view> RawBody::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii_equal_folded(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

void Invocation::store_texts(CallerView caller, std::string_view command,
                             std::string_view json_body) {
  window_size_ = caller.window.size();
  webview_size_ = caller.webview.size();
  command_size_ = command.size();
  body_size_ = json_body.size();
  const std::size_t n = window_size_ + webview_size_ + command_size_ + body_size_;
  char* t = in_place_;
  if (n > kInPlaceRoom) t = heap_texts_ = new char[n];
  // Four copies written out, each sized by its own branches (no loop over the parts).
  proto::copy_short(t, caller.window.data(), window_size_);
  t += window_size_;
  proto::copy_short(t, caller.webview.data(), webview_size_);
  t += webview_size_;
  proto::copy_short(t, command.data(), command_size_);
  proto::copy_short(t + command_size_, json_body.data(), body_size_);
}

void Invocation::hold_texts(CallerView caller, std::string_view command,
                            std::string_view json_body) {
  store_texts(caller, command, json_body);
  own_answer_.command = this->command();
  responder_.holder_ = &own_answer_;
}

Invocation::Owned::~Owned() {
  if (!body.empty()) proto::wipe_bytes(body.data(), body.size());
}

Invocation::Invocation(std::string command, CallerView caller, std::string json_body,
                       std::shared_ptr<const StateRegistry> states, Responder responder)
    : owned_(new Owned{std::move(command), std::move(json_body), std::nullopt, {}}),
      states_(std::move(states)),
      responder_(std::move(responder)) {
  store_texts(caller, {}, {});
}

Invocation::Invocation(std::string command, CallerView caller, RawBody body,
                       std::shared_ptr<const StateRegistry> states, Responder responder)
    : owned_(new Owned{std::move(command), {}, std::move(body), {}}),
      states_(std::move(states)),
      responder_(std::move(responder)) {
  store_texts(caller, {}, {});
}

Invocation::Invocation(Invocation&& o) noexcept
    : window_size_(std::exchange(o.window_size_, 0)),
      webview_size_(std::exchange(o.webview_size_, 0)),
      command_size_(std::exchange(o.command_size_, 0)),
      body_size_(std::exchange(o.body_size_, 0)),
      heap_texts_(std::exchange(o.heap_texts_, nullptr)),
      texts_in_block_(std::exchange(o.texts_in_block_, false)),
      parsed_(o.parsed_),
      owned_(std::move(o.owned_)),
      value_(std::move(o.value_)),
      states_(std::move(o.states_)),
      app_(std::move(o.app_)),
      grants_(o.grants_) {
  if (heap_texts_ == nullptr) {
    const std::size_t labels = labels_size();
    const std::size_t secret = texts_in_block_ ? command_size_ + body_size_ : 0;
    if (labels + secret != 0) std::memcpy(in_place_, o.in_place_, labels + secret);
    if (secret != 0) wipe_room(o.in_place_);
  }
  if (o.responder_.holder_ == &o.own_answer_) {
    // The holder has no copies (a copy would have moved it to the heap): it moves with its call.
    own_answer_.in_place = true;
    own_answer_.command = command();
    own_answer_.fn = std::move(o.own_answer_.fn);
    own_answer_.state.store(o.own_answer_.state.load(std::memory_order_acquire),
                            std::memory_order_relaxed);
    o.own_answer_.state.store(Responder::Holder::kAnswered, std::memory_order_relaxed);
    o.responder_.holder_ = nullptr;
    responder_.holder_ = &own_answer_;
  } else {
    responder_ = std::move(o.responder_);
  }
}

Invocation& Invocation::operator=(Invocation&& o) noexcept {
  if (this != &o) {
    this->~Invocation();
    ::new (static_cast<void*>(this)) Invocation(std::move(o));
  }
  return *this;
}

Invocation::~Invocation() {
  // Nothing answered the call: the internal error, while its name is still here.
  if (responder_.holder_ == &own_answer_ &&
      own_answer_.state.load(std::memory_order_acquire) == Responder::Holder::kOpen)
    own_answer_.finish_unanswered();
  // The body may carry secrets (passwords, phrases): the command's name and body of the texts'
  // block are zeroed (a short call's room with fixed stores, no call) and a heap block freed; the
  // parsed value wipes its own copy, the owned block its string.
  if (heap_texts_ != nullptr) {
    if (texts_in_block_) proto::wipe_bytes(heap_texts_ + labels_size(), command_size_ + body_size_);
    delete[] std::exchange(heap_texts_, nullptr);
  } else if (texts_in_block_) {
    wipe_room(in_place_);
  }
}

const ipc::Value* Invocation::payload() {
  if (!parsed_) {
    parsed_ = true;
    auto& v = value_.emplace(body()).value;
    if (!v || v->root().type() != ipc::JsonType::Object) {
      // Out of the way of a body that parses: the reason kept, the value dropped.
      [&]() __attribute__((noinline, cold)) {
        std::string reason =
            !v ? std::move(v.error().message) : ipc::invalid_type(v->root(), false, "a map").reason;
        value_.reset();
        if (owned_ == nullptr) owned_.reset(new Owned{});
        owned_->payload_failure = std::move(reason);
      }
      ();
    }
  }
  return value_ ? &*value_->value : nullptr;
}

}  // namespace vantrel::shell
