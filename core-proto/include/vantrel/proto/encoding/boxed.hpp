#pragma once
// A value held in its own heap block, with value semantics: copying copies the value, moving
// moves the pointer. Records use it for large bodies (keys, signatures, cards, envelopes) so that
// the enumerations holding them stay small whichever variant they are. On the wire a boxed value
// is exactly the value: the box adds nothing.

#include <memory>
#include <utility>

#include "vantrel/proto/encoding/codec.hpp"

namespace vantrel::proto {

template <class T>
class Boxed {
 public:
  Boxed() : p_(std::make_unique<T>()) {}
  Boxed(T v) : p_(std::make_unique<T>(std::move(v))) {}  // NOLINT: implicit by design
  Boxed(const Boxed& o) : p_(std::make_unique<T>(*o.p_)) {}
  Boxed(Boxed&& o) noexcept : p_(std::move(o.p_)) {}
  Boxed& operator=(const Boxed& o) {
    if (this == &o) return *this;
    if (p_) {
      *p_ = *o.p_;
    } else {
      p_ = std::make_unique<T>(*o.p_);
    }
    return *this;
  }
  Boxed& operator=(Boxed&& o) noexcept {
    p_.swap(o.p_);
    return *this;
  }
  ~Boxed() = default;

  // A moved-from box is only ever destroyed or assigned to; every other box holds a value.
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  T& get() noexcept { return *p_; }
  const T& get() const noexcept { return *p_; }

  friend bool operator==(const Boxed& a, const Boxed& b) { return *a.p_ == *b.p_; }

 private:
  std::unique_ptr<T> p_;
};

template <class T>
struct Codec<Boxed<T>> {
  template <class Sink>
  static WireResult encode(Sink& s, const Boxed<T>& v) {
    return encode_value(s, *v);
  }
  static WireResult decode(Reader& r, Boxed<T>& v) { return decode_value(r, *v); }
};

}  // namespace vantrel::proto
