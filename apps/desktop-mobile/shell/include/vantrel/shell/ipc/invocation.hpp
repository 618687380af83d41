#pragma once
// One call of the interface as the host hands it to the dispatcher: the command's name, who
// called (set by the host from the calling webview, never read from the payload), the payload,
// the managed states, the grants the access check kept, and the one answer.
//
// A JSON payload is kept as its text and parsed on the first argument read, so an asynchronous
// command parses it on its worker. A raw body (a file's bytes with the request's headers) is
// moved in and never copied (its chunks as the host read them); every named-argument read of such
// an invocation fails.
//
// Every invocation copies the caller's labels into a block of its own: room inside the object,
// a heap block only when the texts are longer than that room. Made with the host's answer
// function, it copies its command's name and its JSON body into the same block, after the
// labels, and holds its responder's holder inside itself: a short call answered before it
// returns allocates nothing for the invocation. Made with a ready `Responder`, it keeps the
// command's and body's strings moved in.

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/ipc/json/args.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/shell/access/access_table.hpp"
#include "vantrel/shell/ipc/responder.hpp"
#include "vantrel/shell/ipc/states.hpp"

namespace vantrel::shell {

// The application as the commands reach it through their "app" input; the window host derives
// its own.
class App {
 public:
  virtual ~App() = default;
};

// The caller's labels, held by whoever made them.
struct Caller {
  std::string window;   // the label of the calling window
  std::string webview;  // the label of the calling webview
  // Every window of this program holds one webview, labelled as the window.
  bool webview_is_window() const noexcept { return webview == window; }
};

// The caller's labels as an invocation is made from them (it copies them into its own block)
// and as a command reads them back (views into that block, valid while the invocation lives).
struct CallerView {
  std::string_view window;
  std::string_view webview;
  CallerView() = default;
  CallerView(std::string_view window_label, std::string_view webview_label) noexcept
      : window(window_label), webview(webview_label) {}
  CallerView(const Caller& c) noexcept  // NOLINT(google-explicit-constructor)
      : window(c.window), webview(c.webview) {}
  bool webview_is_window() const noexcept { return webview == window; }
};

struct Header {
  std::string name;
  std::string value;
};

// A raw body's bytes as the host read them: chunks in order, each kept in the memory it was read
// into and never joined on the way in. A command that can take the bytes piece by piece (a hash,
// a file write) reads the chunks; one that needs them in one place takes them as one vector.
class BodyBytes {
 public:
  // Frees a chunk: the `room` bytes at `data` that `owner` handed over with it.
  using ReleaseFn = void (*)(void* owner, std::uint8_t* data, std::size_t room) noexcept;

  BodyBytes() = default;
  // One chunk, the vector itself (moved in, not copied).
  BodyBytes(std::vector<std::uint8_t> bytes);  // NOLINT(google-explicit-constructor)
  BodyBytes(BodyBytes&& o) noexcept;
  BodyBytes& operator=(BodyBytes&& o) noexcept;
  BodyBytes(const BodyBytes&) = delete;
  BodyBytes& operator=(const BodyBytes&) = delete;
  ~BodyBytes();

  // Takes over `data` as the next chunk: its first `size` bytes of `room` are the body's;
  // `release` frees it once (with `owner`). An empty chunk is released at once.
  void append(std::uint8_t* data, std::size_t size, std::size_t room, void* owner,
              ReleaseFn release);

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t chunk_count() const noexcept { return chunks_.size(); }
  std::span<const std::uint8_t> chunk(std::size_t i) const noexcept {
    return {chunks_[i].data, chunks_[i].size};
  }
  // Every byte in one vector, leaving this empty: a body of one vector is moved out as it is;
  // otherwise the chunks are copied in order, each released as soon as it is copied.
  std::vector<std::uint8_t> take();
  // Zeroes every byte, then releases every chunk.
  void wipe() noexcept;

 private:
  struct Chunk {
    std::uint8_t* data;
    std::size_t size;
    std::size_t room;
    void* owner;
    ReleaseFn release;
  };
  void release_all() noexcept;

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

struct RawBody {
  BodyBytes bytes;
  std::vector<Header> headers;
  // The value of the first header named `name` (ASCII case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};

// What the host's way takes as the states and as the answer function.
template <class S>
concept StatesArg = std::constructible_from<std::shared_ptr<const StateRegistry>, S &&>;
template <class F>
concept AnswerArg =
    std::constructible_from<AnswerFn, F&&> && !std::same_as<std::remove_cvref_t<F>, Responder>;

class Invocation {
 public:
  Invocation() = default;
  // The host's way for a JSON body: the answer function is built straight in the holder inside
  // the invocation, and the states are taken as given (copied or moved once, never both).
  template <StatesArg States, AnswerArg Answer>
  Invocation(std::string_view command, CallerView caller, std::string_view json_body,
             States&& states, Answer&& answer)
      : texts_in_block_(true),
        states_(std::forward<States>(states)),
        own_answer_{.in_place = true, .command = {}, .fn = AnswerFn(std::forward<Answer>(answer))} {
    hold_texts(caller, command, json_body);
  }
  Invocation(std::string command, CallerView caller, std::string json_body,
             std::shared_ptr<const StateRegistry> states, Responder responder);
  Invocation(std::string command, CallerView caller, RawBody body,
             std::shared_ptr<const StateRegistry> states, Responder responder);
  Invocation(Invocation&& o) noexcept;
  Invocation& operator=(Invocation&& o) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  std::string_view command() const noexcept {
    return texts_in_block_     ? std::string_view(texts() + labels_size(), command_size_)
           : owned_ != nullptr ? std::string_view(owned_->command)
                               : std::string_view();
  }
  CallerView caller() const noexcept {
    return {std::string_view(texts(), window_size_),
            std::string_view(texts() + window_size_, webview_size_)};
  }

  bool has_raw_body() const noexcept { return owned_ != nullptr && owned_->raw.has_value(); }
  RawBody* raw_body() noexcept { return has_raw_body() ? &*owned_->raw : nullptr; }

  const StateRegistry* states() const noexcept { return states_.get(); }
  App* app() const noexcept { return app_.get(); }
  void set_app(std::shared_ptr<App> app) { app_ = std::move(app); }

  const access::Admission& grants() const noexcept { return grants_; }
  void set_grants(access::Admission grants) noexcept { grants_ = grants; }

  const Responder& responder() const noexcept { return responder_; }

  // One named argument: the failure is the whole reply text
  //   invalid args `key` for command `name`: reason
  template <class T>
  std::expected<T, std::string> read(std::string_view key) {
    if (has_raw_body()) return ipc::Args::raw_body(command()).required<T>(key);
    if (const ipc::Value* v = payload()) return ipc::Args(*v, command()).required<T>(key);
    return std::unexpected(ipc::Args::raw_body(command()).failure(key, owned_->payload_failure));
  }
  // Absent when the key is missing or null.
  template <class T>
  std::expected<std::optional<T>, std::string> read_optional(std::string_view key) {
    if (has_raw_body()) return ipc::Args::raw_body(command()).optional<T>(key);
    if (const ipc::Value* v = payload()) return ipc::Args(*v, command()).optional<T>(key);
    return std::unexpected(ipc::Args::raw_body(command()).failure(key, owned_->payload_failure));
  }

  // The glue's reads: the value read straight into `out` (no copy or move on the way) and true,
  // or false with `out` empty when `read` (`read_optional`) fails, which then gives the
  // failure's text.
  template <class T>
  bool read_into(std::string_view key, std::optional<T>& out) {
    const ipc::JsonRef v = member(key);
    return v.valid() && read_value(v, out);
  }
  template <class T>
  bool read_optional_into(std::string_view key, std::optional<std::optional<T>>& out) {
    const ipc::Value* p = has_raw_body() ? nullptr : payload();
    if (p == nullptr) return false;
    const ipc::JsonRef v = p->root().find(key);
    std::optional<T>& slot = out.emplace();
    if (!v.valid() || v.is_null()) return true;
    if (read_value(v, slot)) return true;
    out.reset();
    return false;
  }

  // Whether the JSON body has been parsed (after the first argument read).
  bool payload_parsed() const noexcept { return parsed_; }

 private:
  // The parsed body when it is one JSON object; else null with the reason in the owned block.
  const ipc::Value* payload();

  // The value of `key` in the JSON body, or an invalid reference (a raw body, a body that is
  // not one JSON object, or no such key).
  ipc::JsonRef member(std::string_view key) {
    const ipc::Value* p = has_raw_body() ? nullptr : payload();
    return p != nullptr ? p->root().find(key) : ipc::JsonRef{};
  }
  // `v` read as `from_json` reads it, into `out`'s own value; `out` is left empty on a failure.
  template <class T>
  static bool read_value(ipc::JsonRef v, std::optional<T>& out) {
    const ipc::ReadCtx c{v.doc().refuses_repeats(), false, false};
    if (ipc::JsonCodec<T>::read(v, out.emplace(), c)) return true;
    out.reset();
    return false;
  }

  std::string_view body() const noexcept {
    return texts_in_block_ ? std::string_view(texts() + labels_size() + command_size_, body_size_)
           : owned_ != nullptr ? std::string_view(owned_->body)
                               : std::string_view();
  }
  std::size_t labels_size() const noexcept { return window_size_ + webview_size_; }
  // The labels, then the command's name and the JSON body when texts_in_block_.
  const char* texts() const noexcept { return heap_texts_ != nullptr ? heap_texts_ : in_place_; }
  // Copies the texts into the room or, when longer, into one heap block.
  void store_texts(CallerView caller, std::string_view command, std::string_view json_body);
  // The rest of the host's way: the texts stored, the holder named and answered through.
  void hold_texts(CallerView caller, std::string_view command, std::string_view json_body);

  // Room for the texts of a short call; longer ones take one heap block.
  static constexpr std::size_t kInPlaceRoom = 112;

  std::size_t window_size_ = 0;
  std::size_t webview_size_ = 0;
  std::size_t command_size_ = 0;
  std::size_t body_size_ = 0;
  char* heap_texts_ = nullptr;
  // The command's name and the JSON body follow the labels in the block; else they are in the
  // owned block.
  bool texts_in_block_ = false;
  bool parsed_ = false;
  char in_place_[kInPlaceRoom];
  // What the host's way for a JSON body never holds: the strings moved in with a ready responder,
  // a raw body, the reason a body failed to parse. In one block of its own, made only for those,
  // so a short call neither makes nor releases any of it.
  struct Owned {
    std::string command;
    std::string body;
    std::optional<RawBody> raw;
    std::string payload_failure;
    // The body may carry secrets (passwords, phrases).
    ~Owned();
  };
  std::unique_ptr<Owned> owned_;
  // The body parsed straight into its place: the parsed value is never moved on the way in.
  struct Parsed {
    explicit Parsed(std::string_view text) : value(ipc::parse_payload(text)) {}
    std::expected<ipc::Value, ipc::ParseError> value;
  };
  // Held only while the body is one JSON object.
  std::optional<Parsed> value_;
  std::shared_ptr<const StateRegistry> states_;
  std::shared_ptr<App> app_;
  access::Admission grants_;
  // The answer's holder while no copy of the responder exists, when made with an answer
  // function; the responder points at it until its first copy moves it to the heap.
  Responder::Holder own_answer_;
  Responder responder_;
};

}  // namespace vantrel::shell
