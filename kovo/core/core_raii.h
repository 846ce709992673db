// Owners for the resources the library's units hold: a descriptor, a C
// pointer with its free function, an entry, an ACL, and a growable array
// whose growth reports failure instead of ending the process.
//
// The library is built without exceptions, so nothing here throws: an
// allocation that fails gives a null pointer or a false result, and the
// unit that asked turns it into "Out of memory" on its handle.
#ifndef KOVO_CORE_RAII_H_INCLUDED
#define KOVO_CORE_RAII_H_INCLUDED

#include "core/core_detail.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "kovo.h"

namespace kovo_lib::detail {

// Owns a descriptor and closes it when it goes away. -1 is "none".
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  unique_fd(unique_fd &&o) noexcept : fd_(o.release()) {}
  unique_fd &operator=(unique_fd &&o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~unique_fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd`. Returns close's
  // result for the old one (0 when there was none).
  int reset(int fd = -1) {
    int r = 0;
    if (fd_ >= 0) r = ::close(fd_);
    fd_ = fd;
    return r;
  }

 private:
  int fd_ = -1;
};

// A C pointer released by the function `Free` (free, kovo_entry_free,
// acl_free, EVP_MD_CTX_free, ...).
template <auto Free>
struct free_with {
  template <class T>
  void operator()(T *p) const noexcept {
    if (p != nullptr) Free(p);
  }
};
template <class T, auto Free>
using c_ptr = std::unique_ptr<T, free_with<Free>>;

// Memory from malloc, calloc or realloc.
struct malloc_free {
  void operator()(void *p) const noexcept { std::free(p); }
};
template <class T>
using malloc_ptr = std::unique_ptr<T, malloc_free>;

// An entry the unit made or cloned.
using entry_ptr = c_ptr<struct kovo_entry, kovo_entry_free>;

// An ACL of libacl (acl_t is a pointer to an opaque record); released with
// acl_free, which units that hold one include from <sys/acl.h>.
struct acl_free_fn {
  void operator()(void *p) const noexcept;
};
using acl_ptr = std::unique_ptr<void, acl_free_fn>;

// new without exceptions: null when memory runs out.
template <class T, class... Args>
std::unique_ptr<T> make_unique_nothrow(Args &&...args) {
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}
// An array of `n` value-initialised elements, or null.
template <class T>
std::unique_ptr<T[]> make_array_nothrow(size_t n) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[n]());
}

// A growable array for where std::vector would end the process when memory
// runs out: every operation that grows returns false instead and leaves the
// array as it was. Elements are moved when the storage grows.
template <class T>
class array {
 public:
  array() = default;
  array(const array &) = delete;
  array &operator=(const array &) = delete;
  array(array &&o) noexcept : p_(o.p_), size_(o.size_), cap_(o.cap_) { o.p_ = nullptr, o.size_ = o.cap_ = 0; }
  array &operator=(array &&o) noexcept {
    if (this != &o) {
      release();
      p_ = o.p_, size_ = o.size_, cap_ = o.cap_;
      o.p_ = nullptr, o.size_ = o.cap_ = 0;
    }
    return *this;
  }
  ~array() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T *data() { return p_; }
  const T *data() const { return p_; }
  T &operator[](size_t i) { return p_[i]; }
  const T &operator[](size_t i) const { return p_[i]; }
  T *begin() { return p_; }
  T *end() { return p_ + size_; }
  const T *begin() const { return p_; }
  const T *end() const { return p_ + size_; }
  T &back() { return p_[size_ - 1]; }

  // Room for at least `n` elements.
  [[nodiscard]] bool reserve(size_t n) {
    if (n <= cap_) return true;
    if (n > SIZE_MAX / sizeof(T)) return false;
    T *q = static_cast<T *>(::operator new (n * sizeof(T), std::align_val_t{alignof(T)}, std::nothrow));
    if (q == nullptr) return false;
    for (size_t i = 0; i < size_; i++) {
      new (q + i) T(std::move(p_[i]));
      p_[i].~T();
    }
    if (p_ != nullptr) ::operator delete (p_, std::align_val_t{alignof(T)});
    p_ = q;
    cap_ = n;
    return true;
  }
  template <class... Args>
  [[nodiscard]] bool emplace_back(Args &&...args) {
    if (size_ == cap_ && !reserve(cap_ < 8 ? 8 : cap_ + cap_ / 2)) return false;
    new (p_ + size_) T(std::forward<Args>(args)...);
    size_++;
    return true;
  }
  [[nodiscard]] bool push_back(T v) { return emplace_back(std::move(v)); }
  // Grows to `n` value-initialised elements, or shrinks to `n`.
  [[nodiscard]] bool resize(size_t n) {
    if (n < size_) {
      while (size_ > n) p_[--size_].~T();
      return true;
    }
    if (!reserve(n)) return false;
    while (size_ < n) new (p_ + size_++) T();
    return true;
  }
  void pop_back() { p_[--size_].~T(); }
  void clear() {
    while (size_ > 0) p_[--size_].~T();
  }

 private:
  void release() {
    clear();
    if (p_ != nullptr) ::operator delete (p_, std::align_val_t{alignof(T)});
    p_ = nullptr;
    cap_ = 0;
  }
  T *p_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

} // namespace kovo_lib::detail

#endif // KOVO_CORE_RAII_H_INCLUDED
