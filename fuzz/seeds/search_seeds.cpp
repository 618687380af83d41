// Seeds of fuzz-search-query: queries with each filter word and flag word, quoted words, the
// filter and flag limits, the view names, and the white space that is not ASCII. Each seed is
// checked to reach the part of the language it is named for.
#include <string>

#include "corpora.hpp"
#include "vantrel/search/query.hpp"

namespace vantrel::fuzz_seeds {

void search_seeds(Corpora& c) {
  const std::string t = "fuzz-search-query";
  const auto add = [&](const std::string& name, const std::string& text, bool reaches) {
    if (!reaches) Corpora::fail(t, name);
    c.add_text(t, name, text);
  };
  const auto parsed = [](const std::string& text) { return search::parse_query(text); };

  const std::string words = "quarterly report Grüße";
  add("words", words, parsed(words).text == words);
  const std::string filters = R"(tag:Work label:"Clients/Acme" IN:folder:3 budget)";
  add("filters", filters,
      parsed(filters).labels.size() == 2 && parsed(filters).folders.size() == 1);
  const std::string flags = "is:unread -is:starred IS:Pinned is:snoozed is:scheduled notes";
  add("flags", flags,
      parsed(flags).flags.unread == true && parsed(flags).flags.starred == false &&
          parsed(flags).flags.scheduled == true);
  const std::string quoted = R"("tag:not a filter" "open quote)";
  add("quoted", quoted, parsed(quoted).labels.empty());

  std::string many;
  for (int n = 0; n < 17; ++n) many += "in:folder:" + std::to_string(n) + " ";
  add("filters-17", many,
      parsed(many).folders.size() == search::kQueryFiltersMax &&
          parsed(many).text == "in:folder:16");
  std::string flag_words;
  for (int n = 0; n < 17; ++n) flag_words += n % 2 ? "is:starred " : "-is:starred ";
  add("flags-17", flag_words, parsed(flag_words).text == "-is:starred");

  // U+00A0 and U+3000 split words; a lone 0xA0 byte is one malformed character, not a space.
  const std::string spaces =
      "alpha\xc2\xa0"
      "beta\xe3\x80\x80"
      "gamma \xa0"
      "delta";
  add("unicode-spaces", spaces, search::split_query_words(spaces).size() == 4);

  struct View {
    const char* name;
    const char* text;
    bool reads;
  };
  for (const View& v : {View{"view-inbox", "inbox", true}, View{"view-spam", "spam", true},
                        View{"view-folder-plus", "folder:+42", true},
                        View{"view-folder-largest", "folder:4294967295", true},
                        View{"view-folder-past-u32", "folder:4294967296", false}}) {
    add(v.name, v.text, search::parse_view_name(v.text).has_value() == v.reads);
  }
}

}  // namespace vantrel::fuzz_seeds
