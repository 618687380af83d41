#include "vantrel/shell/ipc/invocation.hpp"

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
}  // namespace

namespace {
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
    : command_view_(command),
      body_view_(json_body),
      texts_in_block_(true),
      caller_(std::move(caller)),
      states_(std::move(states)),
      responder_(Responder::with_texts(command_view_, body_view_, std::move(answer))) {}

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

Invocation::~Invocation() {
  // The body may carry secrets (passwords, phrases); the parsed value wipes its own copy, and
  // the responder's block wipes the copy it holds.
  if (!body_.empty()) crypto::wipe(body_.data(), body_.size());
}

const ipc::Value* Invocation::payload() {
  if (!parsed_) {
    parsed_ = true;
    auto v = ipc::parse_payload(body());
    if (!v) {
      payload_failure_ = std::move(v.error().message);
    } else if (v->root().type() != ipc::JsonType::Object) {
      payload_failure_ = ipc::invalid_type(v->root(), false, "a map").reason;
    } else {
      value_.emplace(std::move(*v));
    }
  }
  return value_ ? &*value_ : nullptr;
}

}  // namespace vantrel::shell
