#pragma once
// The organisation directory as the interface shows it: a member's view of the published
// listing with its own entry and its contacts marked, and the administrators' view of the roster
// with what the published listing holds for each row.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "vantrel/ipc/json/describe.hpp"

namespace vantrel::ipc {

struct DirectoryEntryView {
  std::string address;
  std::string user_id;
  std::string name;
  bool is_self = false;
  bool is_contact = false;  // never with is_self
  friend bool operator==(const DirectoryEntryView&, const DirectoryEntryView&) = default;
};

struct DirectoryView {
  std::string org_name;
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  std::vector<DirectoryEntryView> entries;
  friend bool operator==(const DirectoryView&, const DirectoryView&) = default;
};

// "not_member", "none_published" or "listed"; the directory exactly when listed.
struct DirectoryViewReply {
  std::string status = "not_member";
  std::optional<DirectoryView> directory;
  friend bool operator==(const DirectoryViewReply&, const DirectoryViewReply&) = default;
};

// One roster row: listed when the published directory has an entry of this address, with that
// entry's name (empty otherwise).
struct ListingEntryView {
  std::string address;
  std::string user_id;
  bool listed = false;
  std::string name;
  friend bool operator==(const ListingEntryView&, const ListingEntryView&) = default;
};

// The published directory's version and time (0 and 0 when none), the roster's rows, and
// whether the caller may publish a new listing.
struct DirectoryAdminView {
  std::uint64_t version = 0;
  std::uint64_t issued_at = 0;
  std::vector<ListingEntryView> members;
  bool may_edit = false;
  friend bool operator==(const DirectoryAdminView&, const DirectoryAdminView&) = default;
};

template <>
struct Json<DirectoryEntryView> : Record<DirectoryEntryView> {
  using R = DirectoryEntryView;
  static constexpr std::string_view name = "DirectoryEntryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),
        member("user_id", &R::user_id),
        member("name", &R::name),
        member("is_self", &R::is_self),
        member("is_contact", &R::is_contact),
    };
    return m;
  }
};

template <>
struct Json<DirectoryView> : Record<DirectoryView> {
  using R = DirectoryView;
  static constexpr std::string_view name = "DirectoryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("org_name", &R::org_name),
        member("version", &R::version),
        member("issued_at", &R::issued_at),
        member("entries", &R::entries),
    };
    return m;
  }
};

template <>
struct Json<DirectoryViewReply> : Record<DirectoryViewReply> {
  using R = DirectoryViewReply;
  static constexpr std::string_view name = "DirectoryViewReply";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("status", &R::status),
        member("directory", &R::directory),
    };
    return m;
  }
};

template <>
struct Json<ListingEntryView> : Record<ListingEntryView> {
  using R = ListingEntryView;
  static constexpr std::string_view name = "ListingEntryView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),
        member("user_id", &R::user_id),
        member("listed", &R::listed),
        member("name", &R::name),
    };
    return m;
  }
};

template <>
struct Json<DirectoryAdminView> : Record<DirectoryAdminView> {
  using R = DirectoryAdminView;
  static constexpr std::string_view name = "DirectoryAdminView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("version", &R::version),
        member("issued_at", &R::issued_at),
        member("members", &R::members),
        member("may_edit", &R::may_edit),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
