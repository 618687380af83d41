#pragma once
// The key directory's compressed binary Merkle tree: the hash rules, node labels (bit strings of
// up to 256 bits) and the walk that recomputes the root from a node and its siblings. Leaves sit
// at 256-bit labels (the first 32 bytes of a VRF output); every inner node has two children and
// the label they share as prefix; the root has the empty label and may have empty children.
// docs/key-transparency.md describes the tree and the proof.

#include <array>
#include <cstdint>
#include <optional>

#include "vantrel/crypto/directory/vrf.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

namespace vantrel::crypto {

// BLAKE3 over "vantrel/v1/kt-akd" followed by the parts.
Digest32 kt_hash(ByteParts parts) noexcept;
// kt_hash(kt_hash(value, nonce), epoch as 8 bytes big-endian).
Digest32 kt_leaf_hash(ByteView value, std::uint64_t epoch, ByteView nonce) noexcept;
// kt_hash(label, freshness, version as 8 bytes big-endian): the VRF input of a leaf.
Digest32 kt_label_hash(ByteView label, std::uint8_t freshness, std::uint64_t version) noexcept;
// kt_hash(left value, left label, right value, right label), labels in their 36-byte form.
Digest32 kt_parent_hash(const Digest32& left_value, ByteView left_label,
                        const Digest32& right_value, ByteView right_label) noexcept;

// Version entries are labelled with this freshness byte.
inline constexpr std::uint8_t kKtFreshVersion = 0;

// The 36-byte form: the length in bits (4 bytes big-endian), then the 32 label bytes.
std::array<std::uint8_t, 36> kt_label_form(const proto::KtTreeLabel& label) noexcept;
// The empty node stands for a missing child of the root: the empty label, value kt_hash().
proto::KtTreeNode kt_empty_node() noexcept;
bool kt_is_empty_node(const proto::KtTreeNode& node) noexcept;
// The parent value of two nodes.
Digest32 kt_node_parent(const proto::KtTreeNode& left, const proto::KtTreeNode& right) noexcept;

// The full 256-bit leaf label of a VRF output.
proto::KtTreeLabel kt_leaf_label(const VrfOutput& output) noexcept;
bool kt_label_bit(const proto::KtTreeLabel& label, unsigned index) noexcept;
unsigned kt_common_prefix_bits(const proto::KtTreeLabel& a, const proto::KtTreeLabel& b) noexcept;
proto::KtTreeLabel kt_label_prefix(const proto::KtTreeLabel& label, unsigned bits) noexcept;

// The root that `start` and its siblings (bottom-up) hash to, on the search path of `target`;
// none when the path is not a well-formed path of the tree: each parent's label is the common
// prefix of its two children, is shorter than both, lies on `target`'s path, and only the root
// (the last step, with the empty label) may have an empty child.
std::optional<Digest32> kt_path_root(const proto::KtTreeNode& start,
                                     const proto::KtTreeLabel& target,
                                     const proto::KtPath& siblings) noexcept;

}  // namespace vantrel::crypto
