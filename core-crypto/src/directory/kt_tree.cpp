/*
 * Computes the hashes of a binary prefix tree and rebuilds its root from one node and the siblings
 * on its path. A node pairs a bit-string label with a hash, and a parent hashes the values and
 * labels of both children, left first. Bits are counted from the top bit of byte 0, and the
 * prefix, side and path functions all rely on that order.
 */
#include "vantrel/crypto/directory/kt_tree.hpp"

#include <algorithm>
#include <bit>

namespace vantrel::crypto {

namespace {

// Most significant byte first: 0x0102 becomes six zero bytes, then 01 and 02.
std::array<std::uint8_t, 8> be64(std::uint64_t v) noexcept {
  std::array<std::uint8_t, 8> out{};
  for (std::size_t i = 0; i < 8; ++i) out[7 - i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

}  // namespace

// The parts are joined without lengths, so "ab" + "c" hashes like "a" + "bc". Callers must keep
// the boundaries clear, as kt_label_hash does by ending in nine bytes of fixed width.
Digest32 kt_hash(ByteParts parts) noexcept {
  Blake3Hasher h;
  h.update(proto::as_bytes(proto::kKtHashLabel));
  for (ByteView p : parts) h.update(p);
  return h.finalize();
}

Digest32 kt_leaf_hash(ByteView value, std::uint64_t epoch, ByteView nonce) noexcept {
  const Digest32 commitment = kt_hash({value, nonce});
  const auto e = be64(epoch);
  return kt_hash({commitment, e});
}

Digest32 kt_label_hash(ByteView label, std::uint8_t freshness, std::uint64_t version) noexcept {
  const std::array<std::uint8_t, 1> f = {freshness};
  const auto v = be64(version);
  return kt_hash({label, f, v});
}

Digest32 kt_parent_hash(const Digest32& left_value, ByteView left_label,
                        const Digest32& right_value, ByteView right_label) noexcept {
  return kt_hash({left_value, left_label, right_value, right_label});
}

// The bit count goes in front as four big-endian bytes. It keeps the labels 0 and 00 apart, whose
// padded bytes are the same.
std::array<std::uint8_t, 36> kt_label_form(const proto::KtTreeLabel& label) noexcept {
  std::array<std::uint8_t, 36> out{};
  const std::uint32_t bits = label.bits;
  for (std::size_t i = 0; i < 4; ++i) out[3 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  std::copy(label.bytes.begin(), label.bytes.end(), out.begin() + 4);
  return out;
}

proto::KtTreeNode kt_empty_node() noexcept { return proto::KtTreeNode{{}, kt_hash({})}; }

bool kt_is_empty_node(const proto::KtTreeNode& node) noexcept { return node == kt_empty_node(); }

Digest32 kt_node_parent(const proto::KtTreeNode& left, const proto::KtTreeNode& right) noexcept {
  return kt_parent_hash(left.value, kt_label_form(left.label), right.value,
                        kt_label_form(right.label));
}

proto::KtTreeLabel kt_leaf_label(const VrfOutput& output) noexcept {
  proto::KtTreeLabel l;
  l.bits = proto::kKtLabelBits;
  std::copy_n(output.begin(), l.bytes.size(), l.bytes.begin());
  return l;
}

// Bits past the label's end read as 0. Index 10 is byte 1, shifted right by 5.
bool kt_label_bit(const proto::KtTreeLabel& label, unsigned index) noexcept {
  if (index >= label.bits) return false;
  return ((label.bytes[index / 8] >> (7 - index % 8)) & 1u) != 0;
}

// The first differing byte settles the count: after one equal byte, 0xA0 against 0xA8 differ in
// 0x08, giving 8 + 4 = 12. The shorter label caps this, so with a 10-bit label the result is 10.
unsigned kt_common_prefix_bits(const proto::KtTreeLabel& a, const proto::KtTreeLabel& b) noexcept {
  const unsigned limit = std::min(a.bits, b.bits);
  unsigned n = 0;
  for (std::size_t i = 0; i < a.bytes.size() && n < limit; ++i) {
    const std::uint8_t diff = a.bytes[i] ^ b.bytes[i];
    if (diff != 0) {
      n += static_cast<unsigned>(std::countl_zero(diff));
      break;
    }
    n += 8;
  }
  return std::min(n, limit);
}

proto::KtTreeLabel kt_label_prefix(const proto::KtTreeLabel& label, unsigned bits) noexcept {
  proto::KtTreeLabel out;
  out.bits = static_cast<std::uint16_t>(std::min<unsigned>(bits, label.bits));
  for (unsigned i = 0; i < out.bits; ++i) {
    if (kt_label_bit(label, i))
      out.bytes[i / 8] = static_cast<std::uint8_t>(out.bytes[i / 8] | (0x80u >> (i % 8)));
  }
  return out;
}

// Siblings run from the bottom up, and the last one is a child of the root. An empty path has no
// result.
std::optional<Digest32> kt_path_root(const proto::KtTreeNode& start,
                                     const proto::KtTreeLabel& target,
                                     const proto::KtPath& siblings) noexcept {
  if (siblings.empty()) return std::nullopt;
  proto::KtTreeNode cur = start;
  for (std::size_t i = 0; i < siblings.size(); ++i) {
    const proto::KtTreeNode& sib = siblings[i];
    const bool root = i + 1 == siblings.size();
    const unsigned parent_bits = kt_common_prefix_bits(cur.label, sib.label);
    // Labels must share zero bits at the last step and only there, so a path can neither reach the
    // root early nor stop short of it.
    if (root != (parent_bits == 0)) return std::nullopt;
    // Both children lie strictly below their parent, except the root's empty children.
    const bool cur_empty = cur.label.bits == 0;
    const bool sib_empty = sib.label.bits == 0;
    if ((cur_empty && !(root && kt_is_empty_node(cur))) ||
        (sib_empty && !(root && kt_is_empty_node(sib)))) {
      return std::nullopt;
    }
    // The node walked up from lies on the target's path past its parent's label.
    if (!cur_empty && kt_common_prefix_bits(cur.label, target) <= parent_bits) return std::nullopt;
    // The target's first bit after the parent's label picks the side: with parent_bits 3 and a
    // target starting 1011, the node is the right child. Swapping the sides would change the hash.
    const bool cur_right = kt_label_bit(target, parent_bits);
    proto::KtTreeNode parent;
    parent.label = kt_label_prefix(target, parent_bits);
    parent.value = cur_right ? kt_node_parent(sib, cur) : kt_node_parent(cur, sib);
    cur = parent;
  }
  return cur.value;
}

}  // namespace vantrel::crypto
