// Any bytes as a search box's query, as a request's folder and as a view name: nothing crashes;
// at most 16 filters are taken, none with an empty value; the text left has no white space at
// either end; a view name that reads writes back to the same view; and the scanning search of a
// small mailbox with the query and the folder keeps to its limit.
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/search/query.hpp"
#include "vantrel/search/scan_search.hpp"

namespace {

using namespace vantrel;

// Three messages in two labels and a user folder, with contents in memory.
class FuzzSource final : public search::MailSource {
 public:
  FuzzSource() {
    proto::MailboxMeta meta;
    meta.labels[1] = {"Work", std::nullopt, std::nullopt};
    meta.labels[2] = {"Clients", std::nullopt, 1};
    meta.folders[3] = {"Projects", std::nullopt, std::nullopt};
    std::vector<proto::MailItem> items;
    for (std::uint8_t n = 1; n <= 3; ++n) {
      proto::MailItem it;
      it.id[0] = n;
      it.date = n;
      it.labels = {n};
      if (n == 3) it.folder = proto::FolderRef::user(3);
      proto::MessageContent c;
      c.subject = *proto::MailSubject::copy("Grüße report");
      c.text_body = *proto::MailBody::copy("Straße \xce\xa3 body");
      contents_[it.id] = std::make_shared<const proto::MessageContent>(std::move(c));
      items.push_back(std::move(it));
    }
    box_ = mail::new_mailbox(std::move(meta), std::move(items));
  }
  const mail::Mailbox& mailbox() const override { return box_; }
  std::shared_ptr<const proto::MessageContent> load(const proto::MailItem& item) const override {
    auto it = contents_.find(item.id);
    return it == contents_.end() ? nullptr : it->second;
  }
  bool scheduled(const proto::Id16& id) const override { return id[0] == 2; }

 private:
  mail::Mailbox box_;
  std::map<proto::Id16, std::shared_ptr<const proto::MessageContent>> contents_;
};

bool space_at_an_end(std::string_view text) {
  if (text.empty()) return false;
  const auto words = search::split_query_words(text);
  return words.empty() || words.front().data() != text.data() ||
         words.back().data() + words.back().size() != text.data() + text.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = search::parse_query(text);
  if (parsed.labels.size() + parsed.folders.size() > search::kQueryFiltersMax) std::abort();
  for (const auto& v : parsed.labels) {
    if (v.empty()) std::abort();
  }
  for (const auto& v : parsed.folders) {
    if (v.empty()) std::abort();
  }
  if (space_at_an_end(parsed.text)) std::abort();
  if (const auto view = search::parse_view_name(text)) {
    if (search::parse_view_name(search::view_name(*view)) != view) std::abort();
  }

  static const FuzzSource source;
  proto::SearchRequest request;
  request.query = std::string(text);
  request.folder = std::string(text.substr(0, 16));
  const auto ids = search::scan_search(source, request, 2);
  if (ids.size() > 2) std::abort();
  return 0;
}
