/*
 * Encodes a bounded list of team entries from borrowed memory and decodes it into an owned vector.
 * The view's codec must write the same bytes TeamEntryList reads, since decoding goes through that
 * type.
 */
#include "vantrel/proto/support/team_entries.hpp"

namespace vantrel::proto {

namespace {

using TeamEntryList = BoundedList<TeamEntry, kTeamEntriesMax>;

// The list's wire form over borrowed entries: the count, then each entry.
struct TeamEntriesView {
  std::span<const TeamEntry> entries;
};

}  // namespace

template <>
struct Codec<TeamEntriesView> {
  template <class Sink>
  static WireResult encode(Sink& s, const TeamEntriesView& v) {
    return detail::write_counted(s, v.entries,
                                 [&s](const TeamEntry& e) { return encode_value(s, e); });
  }
};

std::expected<Bytes, ErrorKind> encode_team_entry_list(std::span<const TeamEntry> entries) {
  if (entries.size() > kTeamEntriesMax) return std::unexpected(ErrorKind::ContentTooLarge);
  const TeamEntriesView view{entries};
  // A first pass only measures, so an oversized list is refused before any output is built. The 1
  // added below covers the version that encode_versioned puts before the list.
  SizeSink size;
  if (!encode_value(size, view)) return std::unexpected(ErrorKind::Internal);
  if (1 + size.size() > kTeamEntryListMaxLen) return std::unexpected(ErrorKind::ContentTooLarge);
  auto out = encode_versioned(view);
  if (!out) return std::unexpected(ErrorKind::Internal);
  return std::move(*out);
}

std::expected<std::vector<TeamEntry>, ProtoError> decode_team_entry_list(ByteView in) {
  auto list = decode_versioned<TeamEntryList>(in);
  if (!list) return std::unexpected(list.error());
  return std::move(*list).into_vector();
}

}  // namespace vantrel::proto
