#pragma once
// The in-memory store of the `Drafts` managed state: the drafts of the open compose windows, the
// user's contact groups, a list of text pairs and one optional pending value. The state reaches
// it through the operation table `DraftsOps` under the state's own lock; nothing here locks.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/api/records/draft_rows.hpp"
#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::api {

struct StoreGroup {
  std::string name;
  std::vector<std::string> members;
  std::uint32_t id = 0;
  friend bool operator==(const StoreGroup&, const StoreGroup&) = default;
};
using TextPair = std::pair<std::string, std::string>;
using StoreDraft = records::LoadedDraft;

// Group ids stop growing here: from then on every new group takes this id.
inline constexpr std::uint32_t kLastGroupId = 4'294'967'295u;

// The operation table, in its fixed order.
class DraftsOps {
 public:
  virtual ~DraftsOps() = default;
  virtual std::optional<StoreDraft> draft_get(const proto::Id16& id) const = 0;
  // Copies in id order.
  virtual std::vector<std::pair<proto::Id16, StoreDraft>> draft_list() const = 0;
  // Inserts or replaces; the replaced draft.
  virtual std::optional<StoreDraft> draft_put(const proto::Id16& id, StoreDraft draft) = 0;
  virtual std::optional<StoreDraft> draft_remove(const proto::Id16& id) = 0;
  virtual std::vector<TextPair> text_pairs() const = 0;
  virtual std::vector<StoreGroup> group_list() const = 0;
  // The id of the group of exactly this name (its members replaced), else of a new group.
  virtual std::uint32_t group_save_by_name(std::string name, std::vector<std::string> members) = 0;
  // The first group with this id gets the name and members; false when there is none.
  virtual bool group_update(std::uint32_t id, std::string name,
                            std::vector<std::string> members) = 0;
  // Removes every group with this id; whether any was.
  virtual bool group_remove(std::uint32_t id) = 0;
  virtual std::optional<proto::Bytes> pending_value() const = 0;
};

class DraftsStore final : public DraftsOps {
 public:
  DraftsStore() = default;
  DraftsStore(const DraftsStore&) = delete;
  DraftsStore& operator=(const DraftsStore&) = delete;

  std::optional<StoreDraft> draft_get(const proto::Id16& id) const override;
  std::vector<std::pair<proto::Id16, StoreDraft>> draft_list() const override;
  std::optional<StoreDraft> draft_put(const proto::Id16& id, StoreDraft draft) override;
  std::optional<StoreDraft> draft_remove(const proto::Id16& id) override;
  std::vector<TextPair> text_pairs() const override;
  std::vector<StoreGroup> group_list() const override;
  std::uint32_t group_save_by_name(std::string name, std::vector<std::string> members) override;
  bool group_update(std::uint32_t id, std::string name, std::vector<std::string> members) override;
  bool group_remove(std::uint32_t id) override;
  std::optional<proto::Bytes> pending_value() const override;

  // The counter the next new group takes (tests start it near the end).
  std::uint32_t next_group_id() const noexcept { return next_group_id_; }
  void set_next_group_id(std::uint32_t next) noexcept { next_group_id_ = next; }

 private:
  std::map<proto::Id16, StoreDraft> drafts_;
  std::vector<StoreGroup> groups_;
  std::uint32_t next_group_id_ = 0;
  std::vector<TextPair> text_pairs_;
  std::optional<proto::Bytes> pending_;
};

// A fresh, empty store behind its table.
std::unique_ptr<DraftsOps> new_drafts_store();

}  // namespace vantrel::api
