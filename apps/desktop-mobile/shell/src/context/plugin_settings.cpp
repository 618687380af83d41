/*
 * Builds the JSON settings for the deep-link and updater plugins, and reads deep-link settings
 * back to find the desktop schemes. plugin_settings returns one JSON text per plugin name.
 * deep_link_desktop_schemes parses such a text, walks its members and passes the desktop and
 * mobile entries to readers that check their shape. The first error stops the walk and becomes the
 * result. The updater's public key has to come from the build, and compilation stops without it.
 */
#include "vantrel/shell/context/plugin_settings.hpp"

#include <algorithm>
#include <array>

#include "vantrel/ipc/json/value.hpp"
#include "vantrel/ipc/json/writer.hpp"

#ifndef VANTREL_UPDATE_PUBKEY
#error "VANTREL_UPDATE_PUBKEY is set by the build"
#endif

namespace vantrel::shell {
namespace {

using ipc::JsonRef;
using ipc::JsonType;

// Writes "desktop" as a single object and "mobile" as an array of entries, both of which the
// reader below accepts. Reading this text back gives one desktop scheme, "vantrel".
std::string deep_link_json() {
  ipc::JsonWriter w;
  w.begin_object();
  w.key("desktop");
  w.begin_object();
  w.key("schemes");
  w.begin_array();
  w.string("vantrel");
  w.end_array();
  w.end_object();
  w.key("mobile");
  w.begin_array();
  w.begin_object();
  w.key("appLink");
  w.boolean(false);
  w.key("scheme");
  w.begin_array();
  w.string("vantrel");
  w.end_array();
  w.end_object();
  w.end_array();
  w.end_object();
  return w.take();
}

std::string updater_json() {
  ipc::JsonWriter w;
  w.begin_object();
  // The list is left empty, so these settings alone name no update server.
  w.key("endpoints");
  w.begin_array();
  w.end_array();
  w.key("pubkey");
  w.string(update_public_key());
  w.key("requireSignedVersion");
  w.boolean(true);
  w.end_object();
  return w.take();
}

// An empty array passes.
bool string_array(JsonRef v) {
  if (v.type() != JsonType::Array) return false;
  for (JsonRef e = v.first_child(); e.index() < v.node().end; e = e.next()) {
    if (e.type() != JsonType::String) return false;
  }
  return true;
}

// Calls `fn(key, value)` for each member of an object.
template <class Fn>
bool each_member(JsonRef obj, Fn&& fn) {
  for (JsonRef k = obj.first_child(); k.index() < obj.node().end;) {
    // A value sits at the index right after its key, and next() on the value leads to the
    // following key, past anything nested inside.
    const JsonRef v = JsonRef(&k.doc(), k.index() + 1);
    if (!fn(k.as_string(), v)) return false;
    k = v.next();
  }
  return true;
}

// Returns an error text, or nothing when the protocol is well-formed. Schemes are appended in the
// order first seen, without duplicates, across all the protocols read into the same vector. An
// unknown key is an error here, whereas read_mobile_entry lets it pass. After an error the vector
// may be partly filled, so the caller must drop it.
std::optional<std::string> read_desktop_protocol(JsonRef p, std::vector<std::string>& schemes) {
  if (p.type() != JsonType::Object) return "a desktop protocol is not an object";
  std::optional<std::string> error;
  each_member(p, [&](std::string_view key, JsonRef v) {
    if (key == "schemes" || key == "domains") {
      if (!string_array(v)) error = std::string(key) + " is not an array of strings";
      // Domains are checked for shape but not collected.
      if (key == "schemes" && !error) {
        for (JsonRef e = v.first_child(); e.index() < v.node().end; e = e.next()) {
          const std::string s(e.as_string());
          if (std::find(schemes.begin(), schemes.end(), s) == schemes.end()) schemes.push_back(s);
        }
      }
    } else if (key == "name") {
      if (v.type() != JsonType::String) error = "name is not a string";
    } else if (key == "role") {
      static constexpr std::array<std::string_view, 5> kRoles = {"Editor", "Viewer", "Shell",
                                                                 "QLGenerator", "None"};
      if (v.type() != JsonType::String ||
          std::find(kRoles.begin(), kRoles.end(), v.as_string()) == kRoles.end()) {
        error = "role is not one of the roles";
      }
    } else {
      error = std::string("unknown desktop protocol key ") + std::string(key);
    }
    // Returning false ends the walk, so the first error is not overwritten by a later member.
    return !error;
  });
  return error;
}

// Only checks the shape of an entry; nothing from it is kept. Keys not tested here are accepted.
std::optional<std::string> read_mobile_entry(JsonRef m) {
  if (m.type() != JsonType::Object) return "a mobile entry is not an object";
  std::optional<std::string> error;
  each_member(m, [&](std::string_view key, JsonRef v) {
    // Both the camel-case and the hyphenated spellings count.
    static constexpr std::array<std::string_view, 8> kLists = {
        "scheme",     "path",         "pathPattern", "pathPrefix",
        "pathSuffix", "path-pattern", "path-prefix", "path-suffix"};
    if (std::find(kLists.begin(), kLists.end(), key) != kLists.end()) {
      if (!string_array(v)) error = std::string(key) + " is not an array of strings";
    } else if (key == "host") {
      if (v.type() != JsonType::String) error = "host is not a string";
    } else if (key == "appLink" || key == "app-link") {
      // Null is accepted in place of a boolean.
      if (v.type() != JsonType::Bool && v.type() != JsonType::Null) {
        error = std::string(key) + " is not a boolean";
      }
    }
    return !error;
  });
  return error;
}

}  // namespace

std::string_view update_public_key() noexcept { return VANTREL_UPDATE_PUBKEY; }

PluginSettings plugin_settings() {
  PluginSettings s;
  s.emplace("deep-link", deep_link_json());
  s.emplace("updater", updater_json());
  return s;
}

// There are three outcomes: an error text, an empty optional when the JSON is null, and otherwise
// a list that may itself be empty. For {"desktop":[{"schemes":["a","b"]},{"schemes":["b"]}]} the
// list is "a", "b". Top-level keys other than "desktop" and "mobile" are ignored. Mobile entries
// add nothing to the list, but a malformed one still makes the whole call fail.
std::expected<std::optional<std::vector<std::string>>, std::string> deep_link_desktop_schemes(
    std::string_view json) {
  auto parsed = ipc::parse_payload(json);
  if (!parsed) return std::unexpected(std::string("not JSON: ") + parsed.error().message);
  const JsonRef root = parsed->root();
  if (root.is_null()) return std::optional<std::vector<std::string>>{};
  if (root.type() != JsonType::Object) return std::unexpected("the settings are not an object");
  // Holds copies, not views, so the result does not depend on the parsed document, which ends with
  // this function.
  std::vector<std::string> schemes;
  std::optional<std::string> error;
  each_member(root, [&](std::string_view key, JsonRef v) {
    if (key == "desktop") {
      if (v.type() == JsonType::Array) {
        for (JsonRef p = v.first_child(); p.index() < v.node().end && !error; p = p.next()) {
          error = read_desktop_protocol(p, schemes);
        }
      } else {
        error = read_desktop_protocol(v, schemes);
      }
    } else if (key == "mobile") {
      if (v.type() != JsonType::Array) {
        error = "mobile is not an array";
      } else {
        for (JsonRef m = v.first_child(); m.index() < v.node().end && !error; m = m.next()) {
          error = read_mobile_entry(m);
        }
      }
    }
    return !error;
  });
  if (error) return std::unexpected(*error);
  return std::optional<std::vector<std::string>>(std::move(schemes));
}

}  // namespace vantrel::shell
