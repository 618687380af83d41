/*
 * Turns a message into the draft of a reply or a forward. `quote_message` runs the steps:
 * recipients filtered against the contacts, then the subject with its prefix, then the HTML body
 * with the quoted message. Each step takes the reply kind, and a forward takes its own branch in
 * each. Names, subjects and labels are kept as plain text until they are put into the body, where
 * they are escaped.
 */
#include "vantrel/api/actions/quote.hpp"

#include <unicode/utf8.h>

#include <set>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/proto/encoding/bounded.hpp"

namespace vantrel::api {

namespace {

// Changes only A to Z, whatever the locale, so multi-byte characters and the length stay as they
// are.
std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view cut_on_boundary(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // `p[end]` is within the text, as the size is above `max` here. For "aé" (3 bytes) and max 2,
  // byte 2 is a trail byte, so the cut moves back to 1 and leaves "a".
  std::size_t end = max;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  while (end > 0 && U8_IS_TRAIL(p[end])) --end;
  return s.substr(0, end);
}

// Searches the old text and builds a new one, so `with` is not searched again even if it contains
// `what`. `what` must not be empty: an empty one is found at the same place again and the loop
// would not end.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  std::string out;
  std::size_t at = 0;
  for (auto hit = text.find(what); hit != std::string::npos; hit = text.find(what, at)) {
    out.append(text, at, hit - at);
    out.append(with);
    at = hit + what.size();
  }
  out.append(text, at);
  text = std::move(out);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

std::string one_label(const TransferParty& p) {
  if (p.name.empty()) return p.address;
  return p.name + " (" + p.address + ")";
}

}  // namespace

ReplyRecipients reply_recipients(const QuotedMessage& message, ReplyKind kind,
                                 std::string_view own_address, const records::NameList& contacts) {
  ReplyRecipients out;
  if (is_forward(kind)) return out;
  // Views into `sender` and `message`, both of which outlive the filtering below.
  std::vector<std::string_view> to;
  std::vector<std::string_view> cc;
  const TransferParty sender{message.from_address, message.from_name};
  // A reply to one's own sent message goes to the people it was sent to, not back to oneself.
  if (!message.outgoing) to.push_back(sender.address);
  if (message.outgoing || kind == ReplyKind::ReplyAll) {
    for (const auto& p : message.to) to.push_back(p.address);
  }
  if (kind == ReplyKind::ReplyAll) {
    for (const auto& p : message.cc) cc.push_back(p.address);
  }
  // Starting with the own address keeps it out of both lists. The set is shared by the two
  // `filter` calls, so an address in both To and Cc stays in To, which is filtered first.
  std::set<std::string, std::less<>> seen{std::string(own_address)};
  auto filter = [&](const std::vector<std::string_view>& candidates,
                    std::vector<std::string>& result) {
    for (std::string_view address : candidates) {
      // Tested before the contact lookup, so an address that is not a contact counts once in
      // `left_out` however often it appears.
      if (!seen.emplace(address).second) continue;
      bool contact = false;
      for (const auto& entry : contacts) {
        if (entry.first == address) {
          contact = true;
          break;
        }
      }
      if (contact) {
        result.emplace_back(address);
      } else if (out.left_out != UINT64_MAX) {
        // The count stops at its maximum instead of wrapping to 0.
        ++out.left_out;
      }
    }
  };
  filter(to, out.to);
  filter(cc, out.cc);
  return out;
}

// The limit holds for each text by itself, in bytes and inclusive, not for their sum.
bool quote_texts_fit(const QuoteText& t) noexcept {
  for (const std::string* s :
       {&t.wrote, &t.forwarded, &t.from, &t.date, &t.subject, &t.to, &t.cc, &t.date_text}) {
    if (s->size() > kQuoteTextMaxBytes) return false;
  }
  return true;
}

// The prefix test ignores ASCII case, so "RE: Hi" stays as it is, while a reply to "Fwd: Hi"
// becomes "Re: Fwd: Hi". The cut comes last, so `max_bytes` covers the prefix too.
std::string reply_subject(std::string_view subject, ReplyKind kind, std::size_t max_bytes) {
  const std::string_view trimmed = proto::trim_white_space(subject);
  const std::string lower = ascii_lowered(trimmed);
  std::string result;
  if (!is_forward(kind)) {
    result = lower.starts_with("re:") ? std::string(trimmed) : "Re: " + std::string(trimmed);
  } else {
    const bool forwarded = lower.starts_with("fwd:") || lower.starts_with("fw:");
    result = forwarded ? std::string(trimmed) : "Fwd: " + std::string(trimmed);
  }
  return std::string(cut_on_boundary(result, max_bytes));
}

// The five characters are ASCII, so going byte by byte can't split a multi-byte character. Both
// quote marks are included, which lets the result stand in an attribute value as well.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string text_to_html_lines(const QuotedMessage& message) {
  if (!proto::trim_white_space(message.html).empty()) return message.html;
  // Escaped before the line feeds are replaced; the other way round the "<br>" tags would be
  // escaped too. "a<b\nc" gives "a&lt;b<br>c".
  std::string escaped = html_escape(message.text);
  replace_all(escaped, "\n", "<br>");
  return escaped;
}

std::vector<std::string> participant_label(const std::vector<TransferParty>& parties) {
  std::vector<std::string> out;
  out.reserve(parties.size());
  for (const auto& p : parties) out.push_back(one_label(p));
  return out;
}

std::string quote_body(const QuotedMessage& message, ReplyKind kind, const QuoteText& texts,
                       bool include_body) {
  std::string out = "<p></p>";
  if (!is_forward(kind)) {
    std::string header = texts.wrote;
    // The date goes in first, so a sender's name containing "{date}" stays as written. Escaping
    // the filled line as a whole covers the name and the address.
    replace_all(header, "{date}", texts.date_text);
    replace_all(header, "{name}",
                message.from_name.empty() ? message.from_address : message.from_name);
    out += "<p>" + html_escape(header) + "</p>";
    if (include_body) out += "<blockquote>" + text_to_html_lines(message) + "</blockquote>";
    return out;
  }
  out += "<p>" + html_escape("---------- " + texts.forwarded + " ----------");
  // With `hide_if_forwarded` the sender and the recipients are left out of this header; the date
  // and subject lines stay, and so does the body when it is asked for.
  if (!message.hide_if_forwarded) {
    out += "<br>" + html_escape(texts.from) + ": " +
           html_escape(one_label({message.from_address, message.from_name}));
  }
  out += "<br>" + html_escape(texts.date) + ": " + html_escape(texts.date_text);
  out += "<br>" + html_escape(texts.subject) + ": " + html_escape(message.subject);
  if (!message.hide_if_forwarded) {
    if (!message.to.empty()) {
      out += "<br>" + html_escape(texts.to) + ": " +
             html_escape(join(participant_label(message.to), ", "));
    }
    if (!message.cc.empty()) {
      out += "<br>" + html_escape(texts.cc) + ": " +
             html_escape(join(participant_label(message.cc), ", "));
    }
  }
  out += "</p>";
  if (include_body) out += text_to_html_lines(message);
  return out;
}

QuotedDraft quote_message(const QuotedMessage& message, ReplyKind kind,
                          std::string_view own_address, const records::NameList& contacts,
                          const QuoteText& texts, bool include_body) {
  QuotedDraft out;
  auto recipients = reply_recipients(message, kind, own_address, contacts);
  out.draft.to = std::move(recipients.to);
  out.draft.cc = std::move(recipients.cc);
  out.left_out = recipients.left_out;
  // Only a reply points back to the message; a forward leaves the field unset and also gets no
  // recipients.
  if (!is_forward(kind)) out.draft.in_reply_to = id_text(message.id);
  out.draft.subject = reply_subject(message.subject, kind, kReplySubjectMaxBytes);
  out.draft.html = quote_body(message, kind, texts, include_body);
  return out;
}

}  // namespace vantrel::api
