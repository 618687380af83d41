/*
 * Carries command calls from the interface's pages to their handlers and turns the results into
 * HTTP-style responses. A request passes admit, which judges it without its body and sets the body
 * limit, and then dispatch, which checks access and either runs a "plugin:" command here or hands
 * an invocation to the registry. Answers produced on other threads are posted back to the main
 * thread. EventListeners records which windows listen for which events, and event_dispatch_script
 * builds the call that delivers one. The injected page script is the other end of this exchange,
 * so its paths, headers and body forms must match what is read here.
 */
#include "vantrel/shell/host/bridge.hpp"

#include <algorithm>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "../shell/ascii_text.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"
#include "vantrel/proto/text/hex_digit.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace vantrel::shell::host {
namespace {

constexpr std::string_view kBridgeLogTarget = "vantrel::shell::host";

// The origin header is what lets a page on another origin than the bridge read the answer.
void add_reply_headers(BridgeResponse& r) {
  r.headers.push_back({"Access-Control-Allow-Origin", std::string(kInterfaceOrigin)});
  r.headers.push_back({"Cache-Control", "no-store"});
}

BridgeResponse json_response(int status, std::string json) {
  BridgeResponse r;
  r.status = status;
  r.content_type = "application/json";
  r.text = std::move(json);
  add_reply_headers(r);
  return r;
}

std::string json_string_text(std::string_view text) {
  std::string out;
  ipc::append_json_string(out, text);
  return out;
}

// Browsers send this check before a cross-origin POST that has a JSON content type or custom
// headers. A new request header used by the page must be added to the allowed list, or the browser
// will not send the POST. The result may be cached for 600 seconds, ten minutes.
BridgeResponse preflight() {
  BridgeResponse r;
  r.status = 204;
  r.headers.push_back({"Access-Control-Allow-Origin", std::string(kInterfaceOrigin)});
  r.headers.push_back({"Access-Control-Allow-Methods", "POST"});
  r.headers.push_back(
      {"Access-Control-Allow-Headers", "content-type, x-mail-import, x-compose-attach"});
  r.headers.push_back({"Access-Control-Max-Age", "600"});
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

// The document's scheme only: the rest of an address may carry what the page was given.
std::string_view scheme_of(std::string_view url) {
  // For example "about:blank" gives "about", and text without a colon gives "none".
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? std::string_view("none") : url.substr(0, colon);
}

// One JSON object's member as read by the host's own commands (invalid when absent).
ipc::JsonRef member(const ipc::Value& v, std::string_view key) {
  // A payload that is not an object, such as [1], gives the same invalid ref as a missing key, so
  // callers need only one test.
  if (v.root().type() != ipc::JsonType::Object) return {};
  return v.root().find(key);
}

// A listener id: a non-negative integer.
std::optional<std::uint64_t> listener_id(ipc::JsonRef v) {
  if (!v.valid()) return std::nullopt;
  if (v.type() == ipc::JsonType::Uint) return v.as_uint();
  // An integer may arrive in either JSON integer type: a signed 5 is accepted as 5, while -1 is
  // refused before the cast could turn it into a huge id.
  if (v.type() == ipc::JsonType::Int && v.as_int() >= 0)
    return static_cast<std::uint64_t>(v.as_int());
  return std::nullopt;
}

}  // namespace

// Names are compared without regard to ASCII case and the first match wins. The returned view
// points into the request and must not outlive it.
std::optional<std::string_view> BridgeRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (ascii_text::iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

// One counter serves all windows, so an id is not repeated between them.
std::uint64_t EventListeners::add(const std::string& label, std::string event) {
  std::lock_guard lk(m_);
  const std::uint64_t id = next_++;
  by_window_[label].push_back({id, std::move(event)});
  return id;
}

// Only the caller's own window is searched, and both id and event must match. A list emptied here
// stays in the map, which is harmless because targets finds no match in an empty list.
bool EventListeners::remove(const std::string& label, std::string_view event, std::uint64_t id) {
  std::lock_guard lk(m_);
  auto it = by_window_.find(label);
  if (it == by_window_.end()) return false;
  auto& list = it->second;
  const auto before = list.size();
  std::erase_if(list, [&](const Listener& l) { return l.id == id && l.event == event; });
  return list.size() != before;
}

void EventListeners::drop_window(const std::string& label) {
  std::lock_guard lk(m_);
  by_window_.erase(label);
}

// A window is named once however many of its listeners match, since the page script passes one
// dispatch on to all its handlers. When a target window is set, the other windows are skipped.
std::vector<std::string> EventListeners::targets(std::string_view event,
                                                 const EventTarget& to) const {
  std::vector<std::string> out;
  std::lock_guard lk(m_);
  for (const auto& [label, list] : by_window_) {
    if (to.window && *to.window != label) continue;
    if (std::any_of(list.begin(), list.end(), [&](const Listener& l) { return l.event == event; }))
      out.push_back(label);
  }
  return out;
}

// Must be constructed on the main thread: the current thread's id is recorded here, and dispatch
// later uses it to decide whether an answer has to be posted.
CommandBridge::CommandBridge(WindowHost& host, BridgeConfig config)
    : host_(host), config_(std::move(config)), main_thread_(std::this_thread::get_id()) {}

BridgeResponse CommandBridge::refused() {
  BridgeResponse r;
  r.status = 403;
  return r;
}

// The text is sent as a JSON string because the page script parses error bodies as JSON.
BridgeResponse CommandBridge::too_large() {
  return json_response(413, json_string_text(kBodyTooLargeText));
}

BridgeResponse CommandBridge::failure(std::string json) {
  return json_response(400, std::move(json));
}

// Success and failure already hold JSON text and are passed on unchanged. What remains is a byte
// result, whose octet-stream type tells the page script to return an ArrayBuffer instead of
// parsing text.
BridgeResponse CommandBridge::from_reply(Reply&& reply) {
  if (auto* ok = std::get_if<JsonSuccess>(&reply)) return json_response(200, std::move(ok->json));
  if (auto* err = std::get_if<Failure>(&reply)) return json_response(400, std::move(err->json));
  BridgeResponse r;
  r.status = 200;
  r.content_type = "application/octet-stream";
  r.binary = true;
  r.bytes = std::move(std::get<BytesSuccess>(reply).bytes);
  add_reply_headers(r);
  return r;
}

// Yields either a finished response or the key and limits that dispatch needs. The window and
// document are checked first, so that preflights, method errors and unknown paths are answered
// only for the interface's own pages.
std::variant<BridgeResponse, AdmittedRequest> CommandBridge::admit(
    const BridgeRequest& request) const {
  // (a) a webview of ours; the label is our own record of it.
  if (!request.label) {
    VANTREL_EVENT(rt::log::Level::Warn, kBridgeLogTarget, "ipc_refused",
                  rt::log::Field("reason", "unknown webview"));
    return refused();
  }
  // (b) its document is the interface's, and the request says no other origin.
  const auto origin = request.header("origin");
  // A missing Origin header is accepted, since the document address has been checked by itself;
  // one that is present must match exactly.
  if (!request.document_url.starts_with(kInterfaceBase) ||
      (origin && *origin != kInterfaceOrigin)) {
    VANTREL_EVENT(rt::log::Level::Warn, kBridgeLogTarget, "ipc_refused",
                  rt::log::Field("window", *request.label),
                  rt::log::Field("scheme", scheme_of(request.document_url)));
    return refused();
  }
  if (request.method == "OPTIONS") return preflight();
  if (request.method != "POST") {
    BridgeResponse r;
    r.status = 405;
    r.headers.push_back({"Allow", "POST, OPTIONS"});
    return r;
  }
  auto key = bridge_key_of(request.path);
  // Only a malformed percent escape ends here. A well-formed but unknown name is admitted and
  // turned down later, in dispatch.
  if (!key) return failure(json_string_text(not_found_text(request.path)));
  AdmittedRequest a;
  a.key = std::move(*key);
  // A binary body (the page's bridge sends an ArrayBuffer or typed array as octet-stream) is a
  // raw body, as are the two uploads that name their metadata in a header.
  const auto type = request.header("content-type");
  // The prefix test also accepts a type followed by parameters. Either upload header makes the
  // body raw whatever its content type.
  a.raw = (type && type->starts_with("application/octet-stream")) ||
          request.header("x-mail-import").has_value() ||
          request.header("x-compose-attach").has_value();
  a.limit = a.raw ? kRawBodyLimit : kJsonBodyLimit;
  return a;
}

// Call only with a request that admit has accepted: the label is dereferenced without a test. The
// reply may be called before this returns or later, from the main loop.
void CommandBridge::dispatch(const BridgeRequest& request, AdmittedRequest admitted, BodyBytes body,
                             BridgeReplyFn reply) {
  const std::string& label = *request.label;
  // A body of exactly the limit passes.
  if (body.size() > admitted.limit) {
    reply(too_large());
    return;
  }
  // (d) the access check, for the host's record of the window.
  auto grant = config_.access->check(admitted.key, label, label, access::Origin::local());
  if (!grant) {
    reply(failure(json_string_text(grant.error().text())));
    return;
  }
  // (e) the host's own commands, or the dispatcher.
  if (admitted.key.starts_with("plugin:")) {
    std::string text;
    text.reserve(body.size());
    // The chunks are joined because the payload parser needs one continuous text.
    for (std::size_t i = 0; i < body.chunk_count(); ++i) {
      const auto chunk = body.chunk(i);
      text.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    }
    body.wipe();
    run_shell_command(label, admitted.key, std::move(text), reply);
    return;
  }

  // The answer may come from a worker: it is posted to the main loop, where the request waits.
  // The answer function captures one pointer, so it is held inside the function object.
  struct Pending {
    BridgeReplyFn reply;
    WindowHost* host;
    std::thread::id main;
  };
  auto pending = std::make_shared<Pending>(Pending{std::move(reply), &host_, main_thread_});
  // The reply is converted on the thread that answers. On the main thread it is delivered at once,
  // without a trip through the loop; elsewhere it is posted. Both objects sit behind shared
  // pointers, so the function can be copied while the reply and response exist once. The host is
  // held as a plain pointer and must outlive pending answers.
  AnswerFn answer_fn = [pending](Reply&& r) {
    auto response = std::make_shared<BridgeResponse>(from_reply(std::move(r)));
    if (std::this_thread::get_id() == pending->main) {
      pending->reply(std::move(*response));
      return;
    }
    pending->host->post_to_main([pending, response] { pending->reply(std::move(*response)); });
  };

  Caller caller{label, label};
  std::optional<Invocation> inv;
  if (admitted.raw) {
    RawBody raw;
    raw.bytes = std::move(body);
    for (const auto& h : request.headers) {
      std::string name = h.name;
      // Header names are lowered so that a handler can look them up in one spelling:
      // "X-Mail-Import" becomes "x-mail-import".
      for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      raw.headers.push_back({std::move(name), h.value});
    }
    inv.emplace(admitted.key, std::move(caller), std::move(raw), config_.states,
                Responder(admitted.key, std::move(answer_fn)));
  } else {
    // The body's bytes are copied into the invocation's own block: straight from a body read in
    // one chunk, else joined first.
    std::vector<std::uint8_t> joined;
    // An empty body stands for an empty argument object, so a command without arguments can be
    // called with nothing.
    std::string_view text = "{}";
    if (body.chunk_count() == 1) {
      const auto chunk = body.chunk(0);
      text = std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    } else if (!body.empty()) {
      joined = body.take();
      text = std::string_view(reinterpret_cast<const char*>(joined.data()), joined.size());
    }
    inv.emplace(admitted.key, std::move(caller), text, config_.states, std::move(answer_fn));
    // The wipes must come after emplace, because until then text may point into joined or into the
    // body's own chunk.
    crypto::wipe(joined.data(), joined.size());
    body.wipe();
  }
  inv->set_app(config_.app);
  // The grants found by the access check travel with the invocation, so they must be set before it
  // is handed over.
  inv->set_grants(*grant);
  // A name the dispatcher does not take is left here, unanswered and not moved from.
  if (!config_.registry || !config_.registry->ipc_invoke_handler(std::move(*inv)))
    answer_direct(*inv, not_found_text(admitted.key));
}

// Runs the commands the host answers itself, replying on the calling thread. The event commands
// need only the label and payload; the window commands ignore the payload but need the window to
// exist.
void CommandBridge::run_shell_command(const std::string& label, const std::string& key,
                                      std::string body, BridgeReplyFn& reply) {
  // For the key "plugin:event|listen" the name is "event|listen". It is a view into key.
  const std::string_view name = std::string_view(key).substr(std::string_view("plugin:").size());
  auto parsed = ipc::parse_payload(body.empty() ? std::string_view("{}") : std::string_view(body));
  const auto bad_args = [&](std::string_view field) {
    reply(failure(
        json_string_text("invalid args `" + std::string(field) + "` for command `" + key + "`")));
  };
  if (name == "event|listen" || name == "event|unlisten") {
    if (!parsed) return bad_args("event");
    const ipc::JsonRef event = member(*parsed, "event");
    if (!event.valid() || event.type() != ipc::JsonType::String) return bad_args("event");
    if (name == "event|listen") {
      const std::uint64_t id = listeners_.add(label, std::string(event.as_string()));
      // The id goes back as a bare JSON number. The page keeps it and returns it as eventId to
      // unlisten.
      reply(json_response(200, std::to_string(id)));
      return;
    }
    const auto id = listener_id(member(*parsed, "eventId"));
    if (!id) return bad_args("eventId");
    // The result is ignored, so removing a listener that is already gone still succeeds.
    listeners_.remove(label, event.as_string(), *id);
    reply(json_response(200, "null"));
    return;
  }
  // Looked up by label on each call, so a window that has gone gives an error.
  Window* window = host_.find(label);
  if (!window) {
    reply(failure(json_string_text("window not found")));
    return;
  }
  if (name == "window|close") {
    reply(json_response(200, "null"));  // answered first: the close may take the webview with it
    window->close();
    return;
  }
  if (name == "window|minimize") {
    window->minimize();
  } else if (name == "window|toggle_maximize" || name == "window|internal_toggle_maximize") {
    window->toggle_maximize();
  } else if (name == "window|is_maximized") {
    reply(json_response(200, window->is_maximized() ? "true" : "false"));
    return;
  } else if (name == "window|start_dragging") {
    window->start_dragging();
  } else {
    reply(failure(json_string_text(not_found_text(key))));
    return;
  }
  reply(json_response(200, "null"));
}

// Undoes the page script's encodeURIComponent, after dropping one leading slash:
// "/plugin%3Aevent%7Clisten" becomes "plugin:event|listen". A '+' stays a plus, as this is a path
// and not form data.
std::optional<std::string> bridge_key_of(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.push_back(path[i]);
      continue;
    }
    // Both digits must be present. In "ab%4" the percent sign is at 2 and 2 + 2 reaches the size
    // 4, so it is refused; in "%41" the test is 2 >= 3 and decoding goes on.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = proto::hex_digit_value(path[i + 1]), lo = proto::hex_digit_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%3A" this is 3 * 16 + 10 = 58, the colon.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The event name is quoted here, but payload_json goes into the script as it stands, so it must
// already be valid JSON. The two separators are escaped because older JavaScript engines treat
// them as line ends inside string literals, which would break the script. In valid JSON they can
// occur only within strings, where the escape means the same character.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json) {
  std::string out = "window.__VANTREL_IPC__.dispatch(";
  ipc::append_json_string(out, event);
  out.push_back(',');
  // The extra 2 is for the closing ");". Each escape takes six bytes in place of three, and the
  // string grows by itself if there are any.
  out.reserve(out.size() + payload_json.size() + 2);
  for (std::size_t i = 0; i < payload_json.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (i + 2 < payload_json.size() && static_cast<unsigned char>(payload_json[i]) == 0xE2 &&
        static_cast<unsigned char>(payload_json[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(payload_json[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(payload_json[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(payload_json[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      // With the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    out.push_back(payload_json[i]);
  }
  out.append(");");
  return out;
}

// Keeps the first of each tag and the order given: en, de, en becomes en, de. The comparison is
// exact, so en-US and en-us both stay. The set stores its own copy, which is why the tag can be
// moved out afterwards.
std::vector<std::string> unique_languages(std::vector<std::string> languages) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& l : languages)
    if (seen.insert(l).second) out.push_back(std::move(l));
  return out;
}

// The ranges are spelled out so that the locale has no say. "en_US" and "pt-BR" pass; an empty
// tag, one with a space or one with a non-ASCII letter does not.
bool is_spell_language_tag(std::string_view tag) noexcept {
  if (tag.empty() || tag.size() > kMaxSpellLanguageBytes) return false;
  return std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

void register_host_commands(CommandRegistry& registry) {
  registry.add("spellcheck_configure",
               glue_command(app(), arg<bool>("enabled"), arg<SpellLanguages>("languages"),
                            [](App& a, bool enabled, SpellLanguages languages) {
                              // With an App that is not a HostApp the command does nothing and
                              // still succeeds. The tags were checked by the codec at the end
                              // before they arrive here.
                              if (auto* h = dynamic_cast<HostApp*>(&a))
                                h->host().set_spell_checking(
                                    enabled, unique_languages(std::move(languages.tags)));
                            }));
}

}  // namespace vantrel::shell::host

namespace vantrel::shell::host {

// Runs at document start in the top frame of the interface's own pages, after the prototype
// freeze. It keeps its own references to what it calls, so a page script that replaces fetch or
// JSON afterwards changes nothing here.
std::string_view bridge_script() noexcept {
  // An entry is listed before the host confirms it, so an event arriving ahead of the id still
  // reaches its handler; if registration fails, the entry is taken out again. dispatch walks a
  // copy of the list, so handlers may unlisten while it runs, and rethrows a handler's error from
  // a timer so the others still run. A failed call throws the parsed error body, or the plain text
  // if it is not JSON. The view refers to a string literal and stays valid for the whole run.
  return R"js(;(function () {
  "use strict";
  var fetchFn = window.fetch.bind(window);
  var parse = JSON.parse, stringify = JSON.stringify;
  var isView = ArrayBuffer.isView;
  var base = "ipc://localhost/";
  var encode = encodeURIComponent;
  var listeners = new Map();
  var nextHandler = 1;

  function failureOf(response, text) {
    if (text.length === 0) return "request refused (" + response.status + ")";
    try { return parse(text); } catch (e) { return text; }
  }

  function invoke(key, args, headers) {
    var h = {};
    var body;
    if (args instanceof ArrayBuffer || isView(args)) {
      body = args;
      h["content-type"] = "application/octet-stream";
    } else {
      body = stringify(args === undefined || args === null ? {} : args);
      h["content-type"] = "application/json";
    }
    if (headers) {
      var names = Object.keys(headers);
      for (var i = 0; i < names.length; i++) h[names[i].toLowerCase()] = String(headers[names[i]]);
    }
    return fetchFn(base + encode(String(key)), {
      method: "POST", body: body, headers: h, cache: "no-store", credentials: "omit"
    }).then(function (response) {
      var type = response.headers.get("content-type") || "";
      if (response.ok) {
        if (type.indexOf("application/octet-stream") === 0) return response.arrayBuffer();
        return response.text().then(function (t) { return t.length ? parse(t) : null; });
      }
      return response.text().then(function (t) { throw failureOf(response, t); });
    });
  }

  function listen(event, fn) {
    event = String(event);
    var entry = { id: null, fn: fn };
    var list = listeners.get(event);
    if (!list) { list = []; listeners.set(event, list); }
    list.push(entry);
    return invoke("plugin:event|listen", { event: event, handler: nextHandler++ }).then(
      function (id) { entry.id = id; return id; },
      function (failure) {
        var l = listeners.get(event);
        if (l) { var at = l.indexOf(entry); if (at >= 0) l.splice(at, 1); }
        throw failure;
      });
  }

  function unlisten(event, id) {
    event = String(event);
    var list = listeners.get(event);
    if (list) {
      for (var i = list.length - 1; i >= 0; i--) if (list[i].id === id) list.splice(i, 1);
      if (list.length === 0) listeners.delete(event);
    }
    return invoke("plugin:event|unlisten", { event: event, eventId: id }).then(function () {});
  }

  function dispatch(event, payload) {
    var list = listeners.get(event);
    if (!list) return;
    var copy = list.slice();
    for (var i = 0; i < copy.length; i++) {
      try { copy[i].fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    }
  }

  var api = Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, dispatch: dispatch });
  Object.defineProperty(window, "__VANTREL_IPC__", {
    value: api, writable: false, enumerable: false, configurable: false
  });
})();
)js";
}

}  // namespace vantrel::shell::host

namespace vantrel::ipc {

// Accepts the whole list or returns an error. The length is checked before anything is reserved,
// so an oversized list costs no allocation. After an error at a later element, out holds the tags
// read so far and must not be used.
ReadResult JsonCodec<shell::host::SpellLanguages>::read(JsonRef v, shell::host::SpellLanguages& out,
                                                        const ReadCtx& c) {
  if (v.type() != JsonType::Array) return std::unexpected(invalid_type(v, c.secret, expecting()));
  if (v.size() > shell::host::kMaxSpellLanguages)
    return std::unexpected(invalid_length(v.size(), expecting()));
  out.tags.clear();
  out.tags.reserve(v.size());
  JsonRef e = v.first_child();
  for (std::uint32_t i = 0; i < v.size(); ++i, e = e.next()) {
    // The type is tested first, so as_string is reached only for strings. One bad tag refuses the
    // entire list instead of being skipped.
    if (e.type() != JsonType::String || !shell::host::is_spell_language_tag(e.as_string()))
      return std::unexpected(invalid_value(e, c.secret, "a language tag"));
    out.tags.emplace_back(e.as_string());
  }
  return {};
}

}  // namespace vantrel::ipc
