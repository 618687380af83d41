// Any bytes, tokenized from every initial state, standalone or not: nothing crashes, token
// ranges lie in order inside the input, and exactly one end-of-file token comes last.
#include <cstdlib>
#include <string_view>

#include "vantrel/scan/html/tokenizer.hpp"

namespace {

struct CheckingSink final : vantrel::scan::html::TokenSink {
  std::size_t size = 0;
  std::size_t last_end = 0;
  bool eof = false;
  void on_token(vantrel::scan::html::Token& t) override {
    if (eof || t.begin > t.end || t.end > size || t.begin < last_end) std::abort();
    last_end = t.end;
    if (t.kind == vantrel::scan::html::TokenKind::EndOfFile) eof = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::scan::html;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto state :
       {TokenizerState::Data, TokenizerState::Rcdata, TokenizerState::Rawtext,
        TokenizerState::ScriptData, TokenizerState::Plaintext, TokenizerState::CdataSection}) {
    for (const bool standalone : {false, true}) {
      Tokenizer tokenizer(text);
      tokenizer.set_state(state);
      tokenizer.set_standalone(standalone);
      tokenizer.set_last_start_tag("script");
      CheckingSink sink;
      sink.size = tokenizer.input().size();
      tokenizer.run(sink);
      if (!sink.eof) std::abort();
    }
  }
  return 0;
}
