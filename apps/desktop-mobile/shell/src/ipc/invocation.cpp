#include "vantrel/shell/ipc/invocation.hpp"

#include <cstring>
#include <new>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/json/read_error.hpp"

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
  for (Chunk& c : chunks_) crypto::wipe(c.data, c.size);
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

Invocation::Invocation(std::string_view command, Caller caller, std::string_view json_body,
                       std::shared_ptr<const StateRegistry> states, AnswerFn answer)
    : texts_in_block_(true),
      command_size_(command.size()),
      body_size_(json_body.size()),
      caller_(std::move(caller)),
      states_(std::move(states)),
      own_answer_{.in_place = true, .command = {}, .fn = std::move(answer)} {
  const std::size_t n = command_size_ + body_size_;
  char* t = in_place_;
  if (n > kInPlaceRoom) t = heap_texts_ = new char[n];
  if (!command.empty()) std::memcpy(t, command.data(), command.size());
  if (!json_body.empty()) std::memcpy(t + command.size(), json_body.data(), json_body.size());
  own_answer_.command = this->command();
  responder_.holder_ = &own_answer_;
}

Invocation::Invocation(std::string command, Caller caller, std::string json_body,
                       std::shared_ptr<const StateRegistry> states, Responder responder)
    : command_(std::move(command)),
      caller_(std::move(caller)),
      body_(std::move(json_body)),
      states_(std::move(states)),
      responder_(std::move(responder)) {}

Invocation::Invocation(std::string command, Caller caller, RawBody body,
                       std::shared_ptr<const StateRegistry> states, Responder responder)
    : command_(std::move(command)),
      caller_(std::move(caller)),
      raw_(std::move(body)),
      states_(std::move(states)),
      responder_(std::move(responder)) {}

Invocation::Invocation(Invocation&& o) noexcept
    : texts_in_block_(o.texts_in_block_),
      command_size_(std::exchange(o.command_size_, 0)),
      body_size_(std::exchange(o.body_size_, 0)),
      heap_texts_(std::exchange(o.heap_texts_, nullptr)),
      command_(std::move(o.command_)),
      caller_(std::move(o.caller_)),
      body_(std::move(o.body_)),
      raw_(std::move(o.raw_)),
      parsed_(o.parsed_),
      value_(std::move(o.value_)),
      payload_failure_(std::move(o.payload_failure_)),
      states_(std::move(o.states_)),
      app_(std::move(o.app_)),
      grants_(o.grants_) {
  o.texts_in_block_ = false;
  if (texts_in_block_ && heap_texts_ == nullptr) {
    const std::size_t n = command_size_ + body_size_;
    if (n != 0) {
      std::memcpy(in_place_, o.in_place_, n);
      crypto::wipe(o.in_place_, n);
    }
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

void Invocation::release_texts() noexcept {
  if (!texts_in_block_) return;
  const std::size_t n = command_size_ + body_size_;
  if (heap_texts_ != nullptr) {
    crypto::wipe(heap_texts_, n);
    delete[] std::exchange(heap_texts_, nullptr);
  } else if (n != 0) {
    crypto::wipe(in_place_, n);
  }
  command_size_ = body_size_ = 0;
}

Invocation::~Invocation() {
  // Nothing answered the call: the internal error, while its name is still here.
  if (responder_.holder_ == &own_answer_) own_answer_.finish_unanswered();
  // The body may carry secrets (passwords, phrases); the parsed value wipes its own copy.
  release_texts();
  if (!body_.empty()) crypto::wipe(body_.data(), body_.size());
}

const ipc::Value* Invocation::payload() {
  if (!parsed_) {
    parsed_ = true;
    auto& v = value_.emplace(body()).value;
    if (!v) {
      payload_failure_ = std::move(v.error().message);
      value_.reset();
    } else if (v->root().type() != ipc::JsonType::Object) {
      payload_failure_ = ipc::invalid_type(v->root(), false, "a map").reason;
      value_.reset();
    }
  }
  return value_ ? &*value_->value : nullptr;
}

}  // namespace vantrel::shell
