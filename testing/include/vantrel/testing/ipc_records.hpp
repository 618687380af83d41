/*
 * Plain value types in the testing namespace are paired with Json specialisations in the ipc
 * namespace that say how each is written and read. Most specialisations only supply constants and
 * a tuple of members, and their bases (Enum, Record, Tagged) do the work; the colour carries its
 * own write and read. Sample is the root that reaches all the other types, so one value of it
 * exercises every description. Memberwise equality on the structs lets a value be compared with
 * what comes back after writing and reading. A new type needs its specialisation declared before
 * any use that would instantiate Json for it.
 */
#pragma once
// Test records that use every shape the JSON descriptions offer: a field-less enumeration, a
// record that refuses unknown keys with defaulted, zero-omitted and secret members, a flattened
// member, a record written as an array, internally and adjacently tagged enumerations, and a
// member type with its own text form. Shared by the tests, the fuzz target and the benchmark.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/proto/text/hex_digit.hpp"

namespace vantrel::testing {

using namespace ::vantrel::ipc;

enum class Shade : std::uint8_t { Light, Dark, System };
// Same order as the enumerators: Dark has value 1 and its name stands at index 1. Adding or moving
// a shade means changing both lists.
inline constexpr std::array<std::string_view, 3> kShadeNames = {"light", "dark", "system"};

// A colour written "#rrggbb".
struct Colour {
  // Only the low 24 bits reach the text, so a value with higher bits set does not compare equal
  // after a round trip.
  std::uint32_t rgb = 0;
  friend bool operator==(const Colour&, const Colour&) = default;
};

struct Stamp {
  std::uint64_t at = 0;
  std::string by;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Written as [answer, at].
struct Answer {
  Shade shade = Shade::Light;
  std::uint64_t at = 0;
  friend bool operator==(const Answer&, const Answer&) = default;
};

struct Settings {
  std::string name;
  std::uint16_t retries = 4;  // the struct's default; JSON's is 0
  std::uint32_t depth = 0;    // left out when 0
  std::optional<std::string> note;
  std::string token;  // never echoed
  Colour accent;
  // Differs on purpose of the description from the JSON default, which is System; a value built in
  // code starts as Light.
  Shade shade = Shade::Light;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct Unlimited {
  // Needed even without members: comparing two Limit variants requires equality on each
  // alternative.
  friend bool operator==(const Unlimited&, const Unlimited&) = default;
};
struct Standard {
  friend bool operator==(const Standard&, const Standard&) = default;
};
// Tagged by "mode", the value under "limit".
using Limit = std::variant<Standard, std::uint32_t, Unlimited>;

struct Close {
  friend bool operator==(const Close&, const Close&) = default;
};
struct Reply {
  std::string text;
  std::optional<std::uint64_t> at;
  friend bool operator==(const Reply&, const Reply&) = default;
};
struct SetShade {
  Shade shade = Shade::Light;
  friend bool operator==(const SetShade&, const SetShade&) = default;
};
// Tagged by "kind".
using Action = std::variant<Reply, SetShade, Close>;

struct Sample {
  Stamp stamp;  // flattened
  std::string title;
  bool flag = false;
  std::int64_t delta = 0;
  std::uint64_t big = 0;
  std::uint8_t small = 0;
  // A NaN here makes a Sample unequal even to itself, since the defaulted comparison uses the
  // double's own.
  double ratio = 0;
  std::vector<std::string> tags;
  // The map iterates in key order, so insertion order leaves no trace in the sequence of entries.
  std::map<std::string, Answer> answers;
  std::optional<Settings> settings;
  std::vector<Action> actions;
  Limit limit;
  friend bool operator==(const Sample&, const Sample&) = default;
};

}  // namespace vantrel::testing

namespace vantrel::ipc {

template <>
struct Json<testing::Shade> : Enum<testing::Shade> {
  static constexpr std::string_view name = "Shade";
  static std::span<const std::string_view> names() { return testing::kShadeNames; }
};

template <>
struct Json<testing::Colour> {
  static std::string expecting() { return "a colour"; }
  static void write(JsonWriter& w, const testing::Colour& c) {
    static constexpr char hex[] = "0123456789abcdef";
    char text[7] = {'#'};
    // Takes the digits from the highest down, with shifts 20, 16, 12, 8, 4 and 0: 0x1a2b3c gives
    // 1, a, 2, b, 3, c.
    for (int i = 0; i < 6; ++i) text[1 + i] = hex[(c.rgb >> (20 - 4 * i)) & 15];
    // The length is passed because the seven characters fill the array and no terminator follows.
    w.string(std::string_view(text, 7));
  }
  static ReadResult read(JsonRef v, testing::Colour& out, const ReadCtx& c) {
    if (v.type() != JsonType::String) return std::unexpected(invalid_type(v, c.secret, "a string"));
    const std::string_view s = v.as_string();
    std::uint32_t rgb = 0;
    // The length is checked before the first character is touched, so an empty string is refused
    // without indexing it. "#12" fails here and the loop never runs.
    bool ok = s.size() == 7 && s[0] == '#';
    for (std::size_t i = 1; ok && i < 7; ++i) {
      const char h = s[i];
      const int d = proto::hex_digit_value(h);
      ok = d >= 0;
      // Each digit pushes the earlier ones up four bits: "#0a1b2c" goes through 0x0, 0xa, 0xa1 and
      // so on to 0x0a1b2c. A bad digit counts as 0 here, and the cleared flag then ends the loop.
      rgb = (rgb << 4) | static_cast<std::uint32_t>(d < 0 ? 0 : d);
    }
    if (!ok) return std::unexpected(ReadError{"colours are written #rrggbb"});
    // Assigned only after every check has passed, so a refused text leaves the caller's colour as
    // it was.
    out.rgb = rgb;
    return {};
  }
};

template <>
struct Json<testing::Stamp> : Record<testing::Stamp> {
  static constexpr std::string_view name = "Stamp";
  // The tuple is static because the function returns a reference to it, which must outlive the
  // call.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("at", &testing::Stamp::at),
        member("by", &testing::Stamp::by),
    };
    return m;
  }
};

template <>
struct Json<testing::Answer> : Record<testing::Answer> {
  static constexpr std::string_view name = "Answer";
  static constexpr bool as_array = true;
  // With the array form the tuple's order is the format: shade Dark at 5 becomes ["dark",5].
  // Swapping the two lines would change the written form.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("shade", &testing::Answer::shade),
        member("at", &testing::Answer::at),
    };
    return m;
  }
};

template <>
struct Json<testing::Settings> : Record<testing::Settings> {
  static constexpr std::string_view name = "Settings";
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("name", &testing::Settings::name),
        member("retries", &testing::Settings::retries).defaulted(0),
        member("depth", &testing::Settings::depth).omit_zero().defaulted(),
        member("note", &testing::Settings::note),
        member("token", &testing::Settings::token).secret(),
        member("accent", &testing::Settings::accent),
        member("shade", &testing::Settings::shade).defaulted(testing::Shade::System),
    };
    return m;
  }
};

template <>
struct Json<testing::Standard> : Record<testing::Standard> {
  static constexpr std::string_view name = "Standard";
  static const auto& members() {
    static constexpr auto m = std::tuple{};
    return m;
  }
};
template <>
struct Json<testing::Unlimited> : Record<testing::Unlimited> {
  static constexpr std::string_view name = "Unlimited";
  static const auto& members() {
    static constexpr auto m = std::tuple{};
    return m;
  }
};
template <>
struct Json<testing::Limit> : Tagged<testing::Limit> {
  static constexpr std::string_view name = "Limit";
  static constexpr std::string_view tag = "mode";
  static constexpr std::string_view content = "limit";
  // Names pair with the variant's alternatives by position: Standard is "default", the number is
  // "custom", Unlimited is "unlimited". A default-constructed Limit holds Standard, the first
  // alternative.
  static constexpr std::array<std::string_view, 3> variants = {"default", "custom", "unlimited"};
};

template <>
struct Json<testing::Close> : Record<testing::Close> {
  static constexpr std::string_view name = "Close";
  static const auto& members() {
    static constexpr auto m = std::tuple{};
    return m;
  }
};
template <>
struct Json<testing::Reply> : Record<testing::Reply> {
  static constexpr std::string_view name = "Reply";
  // Strict although Action puts its "kind" tag beside these members, so the tag key meets a record
  // that does not list it.
  static constexpr bool refuse_unknown = true;
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("text", &testing::Reply::text),
        member("at", &testing::Reply::at).omit_absent(),
    };
    return m;
  }
};
template <>
struct Json<testing::SetShade> : Record<testing::SetShade> {
  static constexpr std::string_view name = "SetShade";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("shade", &testing::SetShade::shade),
    };
    return m;
  }
};
template <>
struct Json<testing::Action> : Tagged<testing::Action> {
  static constexpr std::string_view name = "Action";
  static constexpr std::string_view tag = "kind";
  // Follows the order Reply, SetShade, Close in the variant. No content key is named, unlike for
  // Limit, as every alternative here is a record whose members can sit next to the tag.
  static constexpr std::array<std::string_view, 3> variants = {"reply", "shade", "close"};
};

template <>
struct Json<testing::Sample> : Record<testing::Sample> {
  static constexpr std::string_view name = "Sample";
  // The flattened stamp brings its keys "at" and "by" up to this level, so no other member may
  // take either name.
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("stamp", &testing::Sample::stamp).flattened(),
        member("title", &testing::Sample::title),
        member("flag", &testing::Sample::flag).defaulted(),
        member("delta", &testing::Sample::delta).defaulted(),
        member("big", &testing::Sample::big).defaulted(),
        member("small", &testing::Sample::small).defaulted(),
        member("ratio", &testing::Sample::ratio).defaulted(),
        member("tags", &testing::Sample::tags).defaulted(),
        member("answers", &testing::Sample::answers).defaulted(),
        member("settings", &testing::Sample::settings),
        member("actions", &testing::Sample::actions).defaulted(),
        member("limit", &testing::Sample::limit).defaulted(),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
