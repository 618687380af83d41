#pragma once
// A list of UTF-8 texts kept in one heap block: where each text ends, then the texts back to
// back. A list of many short texts (the members of a contact group) costs one heap block however
// many texts it holds, where a vector of strings costs one block per text past the small-string
// size. Its wire form is that of std::vector<std::string>: the count, then each text with its
// length; a text that is not UTF-8 is refused on both sides.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

class TextList {
 public:
  // Random access over the texts, each seen as a view into the list's buffer.
  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    std::string_view operator*() const noexcept { return (*list_)[index_]; }
    std::string_view operator[](difference_type n) const noexcept {
      return (*list_)[index_ + static_cast<std::size_t>(n)];
    }
    const_iterator& operator++() noexcept {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator at = *this;
      ++index_;
      return at;
    }
    const_iterator& operator--() noexcept {
      --index_;
      return *this;
    }
    const_iterator operator--(int) noexcept {
      const_iterator at = *this;
      --index_;
      return at;
    }
    const_iterator& operator+=(difference_type n) noexcept {
      index_ += static_cast<std::size_t>(n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) noexcept {
      index_ -= static_cast<std::size_t>(n);
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) noexcept {
      return it += n;
    }
    friend const_iterator operator+(difference_type n, const_iterator it) noexcept {
      return it += n;
    }
    friend const_iterator operator-(const_iterator it, difference_type n) noexcept {
      return it -= n;
    }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) noexcept {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ == b.index_;
    }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) noexcept {
      return a.index_ <=> b.index_;
    }

   private:
    friend class TextList;
    const_iterator(const TextList* list, std::size_t index) noexcept : list_(list), index_(index) {}
    const TextList* list_ = nullptr;
    std::size_t index_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;
  using size_type = std::size_t;

  TextList() = default;
  TextList(std::initializer_list<std::string_view> texts) { assign(texts.begin(), texts.end()); }
  explicit TextList(const std::vector<std::string>& texts) { assign(texts.begin(), texts.end()); }
  TextList(const TextList& other);
  TextList(TextList&& other) noexcept
      : block_(std::exchange(other.block_, nullptr)),
        count_(std::exchange(other.count_, 0)),
        ends_room_(std::exchange(other.ends_room_, 0)),
        bytes_room_(std::exchange(other.bytes_room_, 0)) {}
  TextList& operator=(const TextList& other);
  TextList& operator=(TextList&& other) noexcept {
    TextList taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~TextList() { release(); }
  void swap(TextList& other) noexcept {
    std::swap(block_, other.block_);
    std::swap(count_, other.count_);
    std::swap(ends_room_, other.ends_room_);
    std::swap(bytes_room_, other.bytes_room_);
  }

  std::size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  std::string_view operator[](std::size_t i) const noexcept {
    const std::size_t start = i == 0 ? 0 : block_[i - 1];
    return std::string_view(chars() + start, block_[i] - start);
  }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, count_}; }

  // Room for `count` more texts of `bytes` bytes in all.
  void reserve(std::size_t count, std::size_t bytes);
  void push_back(std::string_view text) {
    const std::size_t used = byte_count();
    if (count_ == ends_room_ || text.size() > bytes_room_ - used) grow_for(text.size());
    if (!text.empty()) std::memcpy(chars() + used, text.data(), text.size());
    block_[count_++] = used + text.size();
  }
  // Reads `count` texts, each its length then its bytes, at the reader's position into the list
  // in place of what it held: one walk over the lengths, then each text copied once into a
  // buffer of exactly their size and checked as UTF-8 in one pass. The error is that of reading
  // the texts one by one (a text that is not UTF-8 before a length that fails is BadUtf8); sets
  // `long_length` when a length is written longer than its shortest form (left as it was
  // otherwise). The list's content after an error is unspecified.
  WireResult read_texts(Reader& r, std::uint64_t count, bool& long_length);
  // Keeps the list's block for the texts that come next.
  void clear() noexcept { count_ = 0; }
  // The texts as strings of their own, for callers that keep them apart from the list.
  std::vector<std::string> strings() const { return std::vector<std::string>(begin(), end()); }

  friend bool operator==(const TextList& a, const TextList& b) noexcept;

 private:
  template <class It>
  void assign(It first, It last) {
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (It it = first; it != last; ++it, ++count) bytes += std::string_view(*it).size();
    reserve(count, bytes);
    for (; first != last; ++first) push_back(*first);
  }

  // The bytes of all texts together: where the last one ends.
  std::size_t byte_count() const noexcept { return count_ == 0 ? 0 : block_[count_ - 1]; }
  char* chars() const noexcept { return reinterpret_cast<char*>(block_ + ends_room_); }
  // A block with room for `ends` texts of `bytes` bytes, the current texts moved into it.
  void reallocate(std::size_t ends, std::size_t bytes);
  void grow_for(std::size_t text_bytes);
  void release() noexcept;

  // The block: `ends_room_` ends (the end of each text among the bytes), then `bytes_room_`
  // bytes of text. The first `count_` ends are in use, and the bytes up to the last of them.
  std::size_t* block_ = nullptr;
  std::size_t count_ = 0;
  std::size_t ends_room_ = 0;
  std::size_t bytes_room_ = 0;
};

template <>
struct Codec<TextList> {
  template <class Sink>
  static WireResult encode(Sink& s, const TextList& v) {
    return detail::write_counted(s, v,
                                 [&s](std::string_view t) { return detail::write_text(s, t); });
  }
  static WireResult decode(Reader& r, TextList& v) {
    auto count = r.varint<std::uint64_t>();
    if (!count) return wire_fail(count.error());
    bool long_length = false;  // the canonical read finds these by writing the value back
    return v.read_texts(r, *count, long_length);
  }
};

}  // namespace vantrel::proto
