/*
 * Turns multicast DNS messages from wire bytes into a DnsMessage and back, and offers helpers for
 * names as text. Decoding runs a bounds-checked cursor over the input through header, questions
 * and three record sections, and gives up on the whole message at the first malformed part.
 * Encoding appends to one growing buffer in the same order, sharing repeated name endings through
 * compression pointers. Pointers count from the first byte of the message, so both the cursor and
 * the buffer must start at the header.
 */
#include "vantrel/net/nearby/mdns_message.hpp"

#include <algorithm>
#include <map>

#include "vantrel/proto/text/ascii_case.hpp"

namespace vantrel::net {
namespace {

// Touches ASCII letters alone and ignores the locale, so UTF-8 bytes in a label pass through
// unchanged.
char lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool label_equal(std::string_view a, std::string_view b) noexcept {
  return proto::ascii_iequal(a, b);
}

// Keeps pos_ at or below the input size; the unsigned subtractions in u16() and left() would wrap
// if it ever went past. A failed read may leave the position or the output half advanced, so
// callers drop the result instead of retrying.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  bool u8(std::uint8_t& v) {
    if (pos_ >= in_.size()) return false;
    v = in_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (in_.size() - pos_ < 2) return false;
    v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (std::uint32_t{hi} << 16) | lo;
    return true;
  }
  std::size_t pos() const noexcept { return pos_; }
  std::size_t left() const noexcept { return in_.size() - pos_; }
  // Has no bounds check of its own: read_record compares rdlength with left() before calling it.
  void skip(std::size_t n) noexcept { pos_ += n; }
  std::span<const std::uint8_t> input() const noexcept { return in_; }

  // A possibly compressed name at the read position; the position ends after its first part.
  bool name(DnsName& out) {
    // Walks with a separate cursor, because after a jump the labels come from earlier in the
    // message while pos_ must stay just behind the first pointer. Labels from all runs are joined
    // in out, and the length limit counts them together.
    out.labels.clear();
    std::size_t at = pos_;
    std::size_t run_start = pos_;  // where the labels being read now began
    std::size_t wire_length = 1;   // the final zero
    bool jumped = false;
    for (;;) {
      if (at >= in_.size()) return false;
      const std::uint8_t len = in_[at];
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        return true;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= in_.size()) return false;
        // The low 14 bits are an offset from the message start: bytes C0 0C give 12, the first
        // byte after the header.
        const std::size_t target = (static_cast<std::size_t>(len & 0x3F) << 8) | in_[at + 1];
        // Only backwards, and each hop before the previous one: no loops, no forward pointers.
        if (target >= run_start) return false;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = target;
        run_start = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;  // the reserved label types
      // The subtraction cannot wrap, since at is already known to be inside the input.
      if (len > kDnsMaxLabel || in_.size() - at - 1 < len) return false;
      wire_length += 1u + len;
      if (wire_length > kDnsMaxName) return false;
      out.labels.emplace_back(reinterpret_cast<const char*>(in_.data() + at + 1), len);
      at += 1u + len;
    }
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// Expects a freshly made record, as TXT strings are appended to what is there. Types without a
// case keep their data as raw bytes, which write_record puts back unchanged.
bool read_record(Reader& r, DnsRecord& rec) {
  std::uint16_t rdlength = 0;
  if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.klass) || !r.u32(rec.ttl) ||
      !r.u16(rdlength)) {
    return false;
  }
  // Must come before the switch: the TXT, address and raw branches index up to end without further
  // checks against the input.
  if (rdlength > r.left()) return false;
  const std::size_t start = r.pos();
  const std::size_t end = start + rdlength;
  switch (static_cast<DnsType>(rec.type)) {
    case DnsType::Ptr:
      if (!r.name(rec.ptr)) return false;
      break;
    case DnsType::Srv:
      if (!r.u16(rec.srv.priority) || !r.u16(rec.srv.weight) || !r.u16(rec.srv.port) ||
          !r.name(rec.srv.target)) {
        return false;
      }
      break;
    case DnsType::Txt: {
      const auto in = r.input();
      std::size_t at = start;
      // No data at all reads as the one empty string an empty TXT record should hold.
      if (rdlength == 0) rec.txt.emplace_back();
      while (at < end) {
        const std::size_t len = in[at];
        // A string may not run past its record, even when more message bytes follow.
        if (end - at - 1 < len) return false;
        rec.txt.emplace_back(reinterpret_cast<const char*>(in.data() + at + 1), len);
        at += 1 + len;
      }
      r.skip(rdlength);
      break;
    }
    case DnsType::A:
      if (rdlength != 4) return false;
      // An IPv4 address fills just the first four bytes of the shared address field, and
      // write_record takes the same four.
      std::copy_n(r.input().data() + start, 4, rec.address.begin());
      r.skip(4);
      break;
    case DnsType::Aaaa:
      if (rdlength != 16) return false;
      std::copy_n(r.input().data() + start, 16, rec.address.begin());
      r.skip(16);
      break;
    default:
      rec.raw.assign(r.input().begin() + static_cast<std::ptrdiff_t>(start),
                     r.input().begin() + static_cast<std::ptrdiff_t>(end));
      r.skip(rdlength);
      break;
  }
  // Names and SRV fields are read without regard to rdlength, so this catches data that stops
  // short of the stated length or runs beyond it.
  return r.pos() == end;
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  bool name(const DnsName& n) {
    // All labels are checked before any byte is written, so a refused name leaves the buffer and
    // the offsets untouched.
    std::size_t wire_length = 1;
    for (const auto& l : n.labels) {
      if (l.empty() || l.size() > kDnsMaxLabel) return false;
      wire_length += 1 + l.size();
    }
    if (wire_length > kDnsMaxName) return false;
    for (std::size_t i = 0; i < n.labels.size(); ++i) {
      // Tries the longest ending first. With "b.local" already written, "a.local" finds no match
      // at "a", writes that label, then matches "local" and ends in a pointer, which takes the
      // place of the final zero.
      const std::string key = suffix_key(n, i);
      if (auto it = offsets_.find(key); it != offsets_.end()) {
        u16(static_cast<std::uint16_t>(0xC000 | it->second));
        return true;
      }
      // A pointer has 14 bits for the offset, so endings starting further in are written but not
      // remembered.
      if (out_.size() < 0x3FFF) offsets_.emplace(key, out_.size());
      u8(static_cast<std::uint8_t>(n.labels[i].size()));
      out_.insert(out_.end(), n.labels[i].begin(), n.labels[i].end());
    }
    u8(0);
    return true;
  }
  std::size_t size() const noexcept { return out_.size(); }
  void patch16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::uint8_t>(v >> 8);
    out_[at + 1] = static_cast<std::uint8_t>(v);
  }
  std::vector<std::uint8_t>& bytes() noexcept { return out_; }

 private:
  // Exact bytes: a pointer to a suffix that differs only in case would change the name read.
  static std::string suffix_key(const DnsName& n, std::size_t from) {
    std::string key;
    for (std::size_t i = from; i < n.labels.size(); ++i) {
      // The length prefix keeps label borders in the key: one label "a.b" and the two labels "a"
      // and "b" give different keys.
      key += static_cast<char>(n.labels[i].size());
      key += n.labels[i];
    }
    return key;
  }
  std::vector<std::uint8_t> out_;
  std::map<std::string, std::size_t> offsets_;
};

bool write_record(Writer& w, const DnsRecord& rec) {
  if (!w.name(rec.name)) return false;
  w.u16(rec.type);
  w.u16(rec.klass);
  w.u32(rec.ttl);
  const std::size_t length_at = w.size();
  // Holds the place of the data length, which is known only once names have been compressed;
  // patch16 fills it in below.
  w.u16(0);
  const std::size_t start = w.size();
  switch (static_cast<DnsType>(rec.type)) {
    case DnsType::Ptr:
      if (!w.name(rec.ptr)) return false;
      break;
    case DnsType::Srv:
      w.u16(rec.srv.priority);
      w.u16(rec.srv.weight);
      w.u16(rec.srv.port);
      if (!w.name(rec.srv.target)) return false;
      break;
    case DnsType::Txt:
      if (rec.txt.empty()) w.u8(0);  // an empty TXT record holds one empty string
      for (const auto& s : rec.txt) {
        // The length goes out as a single byte, so a longer string cannot be expressed.
        if (s.size() > 255) return false;
        w.u8(static_cast<std::uint8_t>(s.size()));
        w.bytes().insert(w.bytes().end(), s.begin(), s.end());
      }
      break;
    case DnsType::A:
      w.bytes().insert(w.bytes().end(), rec.address.begin(), rec.address.begin() + 4);
      break;
    case DnsType::Aaaa:
      w.bytes().insert(w.bytes().end(), rec.address.begin(), rec.address.end());
      break;
    default:
      w.bytes().insert(w.bytes().end(), rec.raw.begin(), rec.raw.end());
      break;
  }
  const std::size_t length = w.size() - start;
  if (length > 0xFFFF) return false;
  w.patch16(length_at, static_cast<std::uint16_t>(length));
  return true;
}

}  // namespace

std::string dns_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = lower(c);
  return out;
}

// Every label gets a dot after it, so the root name, having no labels, gives an empty string.
std::string dns_name_text(const DnsName& name) {
  std::string out;
  for (const auto& l : name.labels) {
    out += l;
    out += '.';
  }
  return out;
}

std::optional<DnsName> parse_dns_name(std::string_view text) {
  // One trailing dot is optional. Both "" and "." give the root name, while "a..b" fails on its
  // empty label.
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  DnsName name;
  if (text.empty()) return name;
  // Counts the name as sent: "foo.local" takes 1 + 4 + 6 = 11 bytes, with a length byte per label
  // and the final zero.
  std::size_t wire_length = 1;
  while (true) {
    const auto dot = text.find('.');
    const auto label = text.substr(0, dot);
    if (label.empty() || label.size() > kDnsMaxLabel) return std::nullopt;
    wire_length += 1 + label.size();
    name.labels.emplace_back(label);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (wire_length > kDnsMaxName) return std::nullopt;
  return name;
}

bool dns_name_equal(const DnsName& a, const DnsName& b) noexcept {
  // The sizes must be compared first, as std::equal reads as many labels from b as a has.
  return a.labels.size() == b.labels.size() &&
         std::equal(a.labels.begin(), a.labels.end(), b.labels.begin(), label_equal);
}

// Compares whole labels, so "xlocal" does not end with "local". An empty suffix matches every
// name.
bool dns_name_ends_with(const DnsName& name, const DnsName& suffix) noexcept {
  if (suffix.labels.size() > name.labels.size()) return false;
  return std::equal(suffix.labels.begin(), suffix.labels.end(),
                    name.labels.end() - static_cast<std::ptrdiff_t>(suffix.labels.size()),
                    label_equal);
}

std::optional<DnsMessage> decode_mdns_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMdnsMaxMessage) return std::nullopt;
  Reader r(bytes);
  DnsMessage m;
  std::uint16_t counts[4] = {};
  if (!r.u16(m.id) || !r.u16(m.flags)) return std::nullopt;
  for (auto& c : counts) {
    if (!r.u16(c)) return std::nullopt;
  }
  // A question takes at least 5 bytes and a record at least 11: refuse counts the rest cannot hold.
  if (std::size_t{counts[0]} * 5 + (std::size_t{counts[1]} + counts[2] + counts[3]) * 11 >
      r.left()) {
    return std::nullopt;
  }
  m.questions.resize(counts[0]);
  for (auto& q : m.questions) {
    if (!r.name(q.name) || !r.u16(q.type) || !r.u16(q.klass)) return std::nullopt;
  }
  std::vector<DnsRecord>* sections[3] = {&m.answers, &m.authorities, &m.additionals};
  for (int s = 0; s < 3; ++s) {
    // counts[0] belongs to the questions, hence the shift by one.
    sections[s]->resize(counts[s + 1]);
    for (auto& rec : *sections[s]) {
      if (!read_record(r, rec)) return std::nullopt;
    }
  }
  // Bytes left after the last counted record make the message invalid.
  if (r.left() != 0) return std::nullopt;
  return m;
}

std::optional<std::vector<std::uint8_t>> encode_mdns_message(const DnsMessage& m) {
  // The counts are 16-bit on the wire; without this, 65536 entries would be announced as 0.
  if (m.questions.size() > 0xFFFF || m.answers.size() > 0xFFFF || m.authorities.size() > 0xFFFF ||
      m.additionals.size() > 0xFFFF) {
    return std::nullopt;
  }
  Writer w;
  w.u16(m.id);
  w.u16(m.flags);
  w.u16(static_cast<std::uint16_t>(m.questions.size()));
  w.u16(static_cast<std::uint16_t>(m.answers.size()));
  w.u16(static_cast<std::uint16_t>(m.authorities.size()));
  w.u16(static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    if (!w.name(q.name)) return std::nullopt;
    w.u16(q.type);
    w.u16(q.klass);
  }
  // The order must match the counts in the header, since nothing else on the wire marks where a
  // section ends.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& rec : *section) {
      if (!write_record(w, rec)) return std::nullopt;
    }
  }
  if (w.size() > kMdnsMaxMessage) return std::nullopt;
  // bytes() returns a reference, so without the move the whole buffer would be copied.
  return std::move(w.bytes());
}

}  // namespace vantrel::net
