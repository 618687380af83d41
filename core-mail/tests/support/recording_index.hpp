#pragma once
// A full-text index that records its calls ("delete <first id byte>", "write") and can be made
// to fail one delete or the write, with the texts a real index would give.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/mail/store/search_index.hpp"

namespace vantrel::mail::testing {

class RecordingIndex final : public MessageIndex {
 public:
  std::expected<void, std::string> delete_message(const proto::Id16& item) override {
    std::lock_guard lock(m);
    calls.push_back("delete " + std::to_string(item[0]));
    if (fail_delete_of && *fail_delete_of == item) return std::unexpected("index is read-only");
    return {};
  }
  std::expected<void, std::string> write_messages() override {
    std::lock_guard lock(m);
    calls.push_back("write");
    if (fail_write) return std::unexpected("disk full");
    return {};
  }
  std::mutex m;
  std::vector<std::string> calls;
  std::optional<proto::Id16> fail_delete_of;
  bool fail_write = false;
};

}  // namespace vantrel::mail::testing
