// The command surface's hot paths beside plain library equivalents: the name lookup beside a
// hash map over the same names, the access check beside an ordered map's find of the same key,
// and one inline invocation end to end beside parsing, reading and writing the same values.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/shell/access/authority.hpp"
#include "vantrel/shell/command_table.hpp"
#include "vantrel/shell/ipc/dispatcher.hpp"
#include "vantrel/shell/ipc/glue.hpp"

namespace bench_shell {
// The answer of both the inline command and the plain parse and write, so the two loops serialise
// the same ten values. ten_of fills it by position, so reordering members of like type would still
// compile and silently change what is written.
struct TenMembers {
  std::string a, b, c;
  std::uint64_t d = 0, e = 0;
  bool f = false, g = false;
  std::uint32_t h = 0;
  std::string i, j;
};

}  // namespace bench_shell

// Has to stand before the first use that instantiates it, here the inline command and the to_json
// call in BM_ParseReadWrite; a specialisation declared after such a use is ill-formed.
template <>
struct vantrel::ipc::Json<bench_shell::TenMembers> : Record<bench_shell::TenMembers> {
  using R = bench_shell::TenMembers;
  static constexpr std::string_view name = "TenMembers";
  static const auto& members() {
    // Static storage is what lets the function return a reference; a plain local tuple would
    // dangle.
    static constexpr auto m =
        std::tuple{member("a", &R::a), member("b", &R::b), member("c", &R::c), member("d", &R::d),
                   member("e", &R::e), member("f", &R::f), member("g", &R::g), member("h", &R::h),
                   member("i", &R::i), member("j", &R::j)};
    return m;
  }
};

namespace {

using namespace vantrel;
using bench_shell::TenMembers;

// Both lookup loops walk this same list, so their times compare directly. After the table's own
// names come five variants of one name: upper case, a trailing space, one character short, one
// character long, and empty.
std::vector<std::string_view> lookup_names() {
  std::vector<std::string_view> names;
  for (const auto& r : shell::kCommandRows) names.push_back(r.name);
  for (std::string_view m : {"APP_INFO", "app_info ", "app_inf", "app_info_", ""}) {
    names.push_back(m);
  }
  return names;
}

void BM_CommandLookup(benchmark::State& state) {
  const auto names = lookup_names();
  for (auto _ : state) {
    for (std::string_view n : names) benchmark::DoNotOptimize(shell::find_command(n));
  }
  // An item is one name, not one pass: with 100 names, 10 iterations count as 1,000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_CommandLookup);

void BM_UnorderedMapLookup(benchmark::State& state) {
  const auto names = lookup_names();
  // Maps a name to its row index and is filled before the timed loop, so only the finds are
  // measured.
  std::unordered_map<std::string_view, std::uint16_t> map;
  for (std::size_t i = 0; i < shell::kCommandCount; ++i) {
    map.emplace(shell::kCommandRows[i].name, static_cast<std::uint16_t>(i));
  }
  for (auto _ : state) {
    for (std::string_view n : names) {
      auto it = map.find(n);
      // 0xFFFF marks a miss, which stays distinct only while the row indexes are below 65,535.
      benchmark::DoNotOptimize(it == map.end() ? std::uint16_t{0xFFFF} : it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(names.size()));
}
BENCHMARK(BM_UnorderedMapLookup);

// The keys are copied into strings of their own because the table is a local that ends with this
// function.
std::vector<std::string> table_keys() {
  std::vector<std::string> keys;
  const auto table = shell::access::CommandAccessTable::from_command_list();
  for (const auto& e : table.entries()) {
    keys.push_back(e.key);
  }
  return keys;
}

void BM_AccessCheck(benchmark::State& state) {
  const auto authority = shell::access::AccessAuthority::for_program();
  const auto keys = table_keys();
  for (auto _ : state) {
    for (const std::string& k : keys) {
      benchmark::DoNotOptimize(authority.check(k, "main", "main", shell::access::Origin::local()));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_AccessCheck);

void BM_OrderedMapFind(benchmark::State& state) {
  std::map<std::string, std::vector<shell::access::CommandGrant>, std::less<>> map;
  const auto table = shell::access::CommandAccessTable::from_command_list();
  for (const auto& e : table.entries()) {
    map.emplace(e.key, e.grants);
  }
  const auto keys = table_keys();
  for (auto _ : state) {
    for (const std::string& k : keys) {
      auto it = map.find(k);
      // Takes only the address of the grants, so the loop times the find without copying or
      // walking them.
      benchmark::DoNotOptimize(it == map.end() ? nullptr : &it->second);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(keys.size()));
}
BENCHMARK(BM_OrderedMapFind);

struct Contacts {
  std::string own = "@me";
};

// In member order: user goes to a, c.own to b, 1'700'000'000 to d, 42 to e and 7 to h.
TenMembers ten_of(const std::string& user, const Contacts& c) {
  return {user, c.own, "display name", 1'700'000'000, 42, true, false, 7, "note", "fingerprint"};
}

// Must stay valid JSON with a string under userId, the key that both the command's argument and
// the plain path's find ask for.
constexpr std::string_view kBody = R"({"userId":"@someone.example"})";

shell::CommandRegistry inline_registry() {
  shell::CommandRegistry registry;
  // The name must equal the one each Invocation is given. The state and the argument reach the
  // lambda in the order they are listed.
  registry.add(
      "contacts_block",
      shell::inline_command(shell::state<Contacts>("h"), shell::arg<std::string>("userId"),
                            [](Contacts& c, std::string user) { return ten_of(user, c); }));
  return registry;
}

std::shared_ptr<shell::StateRegistry> inline_states() {
  auto states = std::make_shared<shell::StateRegistry>();
  states->add(std::make_shared<Contacts>());
  states->close();
  return states;
}

// The host's way: the body's bytes and the answer function handed to the invocation, which
// copies the body into its own room and holds its answer inside itself.
void BM_InlineInvocation(benchmark::State& state) {
  // Built once outside the loop, so an iteration covers building the invocation, dispatching it
  // and taking its reply.
  const auto states = inline_states();
  const auto registry = inline_registry();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // std::get throws when the reply is not a JsonSuccess, so a failing command cannot pass as a
    // fast one.
    shell::Invocation inv(
        "contacts_block", {"main", "main"}, kBody, states,
        [&bytes](shell::Reply&& r) { bytes += std::get<shell::JsonSuccess>(r).json.size(); });
    registry.ipc_invoke_handler(std::move(inv));
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InlineInvocation);

// The same with a ready responder and a body string of its own (two allocations more).
void BM_InlineInvocationReadyResponder(benchmark::State& state) {
  const auto states = inline_states();
  const auto registry = inline_registry();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The body string and the responder are made anew inside the loop, so their cost counts in
    // each iteration.
    shell::Invocation inv("contacts_block", {"main", "main"}, std::string(kBody), states,
                          shell::Responder("contacts_block", [&bytes](shell::Reply&& r) {
                            bytes += std::get<shell::JsonSuccess>(r).json.size();
                          }));
    registry.ipc_invoke_handler(std::move(inv));
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_InlineInvocationReadyResponder);

// Does the same work on kBody without registry, states or answer function, so the gap to
// BM_InlineInvocation is the cost of the command surface.
void BM_ParseReadWrite(benchmark::State& state) {
  const Contacts contacts;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto v = ipc::parse_payload(kBody);
    auto user = ipc::from_json<std::string>(v->root().find("userId"));
    bytes += ipc::to_json(ten_of(*user, contacts)).size();
  }
  benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ParseReadWrite);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
