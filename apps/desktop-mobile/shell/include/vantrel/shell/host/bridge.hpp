#pragma once
// The command bridge between the interface's pages and the dispatcher, independent of the
// webview engine: the host hands it each request of the "ipc" scheme with its own record of the
// requesting webview, reads the body within the limit it is told, and sends back the response
// it is given on the main thread.
//
// A request passes, in this order: (a) it comes from a webview the host made (the window label
// is the host's record, never anything the request says); (b) that webview's document is on
// "vantrel-ui://localhost/" and an Origin header, when present, is exactly
// "vantrel-ui://localhost" (else 403, empty, warn "ipc_refused"); (c) the body fits its limit
// (64 MiB of JSON; 257 MiB for a raw body: octet-stream, "x-mail-import" or "x-compose-attach";
// else 413); (d) the access check admits the key for that window (else 400 with the ACL text); (e)
// a "plugin:" key runs one of the host's own commands, every other key goes to the dispatcher (an
// unknown one is 400 "Command X not found").

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/shell/access/authority.hpp"
#include "vantrel/shell/host/window_host.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/invocation.hpp"

namespace vantrel::shell::host {

inline constexpr std::string_view kInterfaceScheme = "vantrel-ui";
inline constexpr std::string_view kInterfaceOrigin = "vantrel-ui://localhost";
inline constexpr std::string_view kInterfaceBase = "vantrel-ui://localhost/";
inline constexpr std::string_view kBridgeScheme = "ipc";
inline constexpr std::size_t kJsonBodyLimit = std::size_t{64} << 20;
inline constexpr std::size_t kRawBodyLimit = std::size_t{257} << 20;
inline constexpr std::string_view kBodyTooLargeText = "request body too large";

struct BridgeRequest {
  // The host's own record of the requesting webview: its window's label, or none when the
  // webview is not one the host made.
  std::optional<std::string> label;
  std::string document_url;  // the requesting webview's current document
  std::string method;
  std::string path;  // the URI's path: "/" + the percent-encoded key
  std::vector<Header> headers;
  std::optional<std::string_view> header(std::string_view name) const;
};

struct BridgeResponse {
  int status = 200;
  std::string content_type;  // empty with an empty body
  std::vector<Header> headers;
  std::string text;           // a JSON body
  crypto::SecretBytes bytes;  // a binary body
  bool binary = false;
  std::size_t body_size() const noexcept { return binary ? bytes.size() : text.size(); }
};

// What the host reads next for an admitted request.
struct AdmittedRequest {
  std::string key;  // percent-decoded
  bool raw = false;
  std::size_t limit = kJsonBodyLimit;
};

using BridgeReplyFn = std::move_only_function<void(BridgeResponse&&)>;

// The pages' event listeners, by window label: which windows listen to which event.
class EventListeners {
 public:
  std::uint64_t add(const std::string& label, std::string event);
  bool remove(const std::string& label, std::string_view event, std::uint64_t id);
  void drop_window(const std::string& label);
  // The labels, in label order, of the windows with a listener of `event` among `to`.
  std::vector<std::string> targets(std::string_view event, const EventTarget& to) const;

 private:
  struct Listener {
    std::uint64_t id;
    std::string event;
  };
  mutable std::mutex m_;
  std::uint64_t next_ = 1;
  std::map<std::string, std::vector<Listener>, std::less<>> by_window_;
};

struct BridgeConfig {
  const access::AccessAuthority* access = nullptr;
  const CommandRegistry* registry = nullptr;
  std::shared_ptr<const StateRegistry> states;
  std::shared_ptr<App> app;
};

class CommandBridge {
 public:
  // Made on the main thread: that thread is where every reply is delivered.
  CommandBridge(WindowHost& host, BridgeConfig config);

  // Steps (a) and (b), and the preflight: a response now, or the body to read.
  std::variant<BridgeResponse, AdmittedRequest> admit(const BridgeRequest& request) const;
  // Steps (d) and (e) once the body is read; `reply` runs once, on the main thread. A raw body
  // is moved into the invocation in the chunks it was read into.
  void dispatch(const BridgeRequest& request, AdmittedRequest admitted, BodyBytes body,
                BridgeReplyFn reply);

  EventListeners& listeners() noexcept { return listeners_; }
  const EventListeners& listeners() const noexcept { return listeners_; }

  static BridgeResponse refused();
  static BridgeResponse too_large();
  static BridgeResponse failure(std::string json);
  static BridgeResponse from_reply(Reply&& reply);

 private:
  void run_shell_command(const std::string& label, const std::string& key, std::string body,
                         BridgeReplyFn& reply);

  WindowHost& host_;
  BridgeConfig config_;
  std::thread::id main_thread_;
  EventListeners listeners_;
};

// The key of an "ipc://localhost" path ("/" + the percent-encoded key); none when the escapes
// are malformed.
std::optional<std::string> bridge_key_of(std::string_view path);

// The document-start script that defines window.__VANTREL_IPC__ (after init_script_prefix()).
std::string_view bridge_script() noexcept;

// The script that hands `payload_json` to the page's listeners of `event` (U+2028 and U+2029
// escaped).
std::string event_dispatch_script(std::string_view event, std::string_view payload_json);

// The spell-check languages with repeats removed, in first-seen order.
std::vector<std::string> unique_languages(std::vector<std::string> languages);

// The spell-check languages as the command reads them: a list of at most kMaxSpellLanguages
// tags, each 1 to kMaxSpellLanguageBytes bytes of ASCII letters, digits, '-' and '_' (the
// dictionary names the web engine knows, "en_US", "de-CH", "sr-Latn"). Anything else is the
// argument's error, so no other text reaches the engine.
inline constexpr std::size_t kMaxSpellLanguages = 16;
inline constexpr std::size_t kMaxSpellLanguageBytes = 35;
struct SpellLanguages {
  std::vector<std::string> tags;
};
bool is_spell_language_tag(std::string_view tag) noexcept;

// Registers the commands whose bodies live with the host ("spellcheck_configure").
void register_host_commands(CommandRegistry& registry);

}  // namespace vantrel::shell::host

namespace vantrel::ipc {

template <>
struct JsonCodec<shell::host::SpellLanguages> {
  static void write(JsonWriter& w, const shell::host::SpellLanguages& v) {
    JsonCodec<std::vector<std::string>>::write(w, v.tags);
  }
  static ReadResult read(JsonRef v, shell::host::SpellLanguages& out, const ReadCtx& c);
  static std::string expecting() { return "a sequence of at most 16 language tags"; }
};

}  // namespace vantrel::ipc
