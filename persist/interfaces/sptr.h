// Sptr<T>: the reference-counted handle in which the factory returns every store.
//
// Layout (part of the binary contract, since handles cross the library boundary by value): three
// pointer-sized fields in this order,
//   pointee  T*              the object, or null
//   count    std::uint32_t*  the reference count, a heap word shared by every copy
//   lock     std::uint32_t*  the spin-lock word guarding the count, shared by every copy; 0 free,
//                            1 held
// An empty handle has all three fields null; a handle that owns an object has both words, each a
// separate allocation.
//
// Protocol: the count is only read or changed while the lock word is held. The lock word changes
// only by an atomic exchange with acquire ordering (taking it: exchange 1 in until 0 comes out)
// and a store of 0 with release ordering (giving it up). Copies share the words and add one to the
// count; destroying or reassigning a copy takes one off; the copy that takes the count to zero
// deletes the object through its virtual destructor and frees both words.
//
// A handle may be copied and destroyed on any thread. The object behind it (a store) has rules of
// its own: a store is used and destroyed on the thread that created it.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

template <class T>
class Sptr {
 public:
  // An empty handle.
  Sptr() noexcept = default;

  // Takes ownership of object with a count of 1. A null object gives an empty handle and
  // allocates nothing. If the count or the lock word cannot be allocated, the object is deleted
  // (so it never lives on without an owner) and the handle is empty.
  explicit Sptr(T* object) noexcept : pointee(object) {
    if (pointee == nullptr) return;
    count = new (std::nothrow) std::uint32_t(0);
    if (count != nullptr && lock == nullptr) lock = new (std::nothrow) std::uint32_t(0);
    if (count == nullptr || lock == nullptr) {
      delete count;
      delete pointee;
      pointee = nullptr;
      count = nullptr;
      return;
    }
    acquire(lock);
    *count = *count + 1;
    release(lock);
  }

  Sptr(const Sptr& other) noexcept : pointee(other.pointee), count(other.count), lock(other.lock) {
    if (count == nullptr) return;
    acquire(lock);
    *count = *count + 1;
    release(lock);
  }

  Sptr(Sptr&& other) noexcept : pointee(other.pointee), count(other.count), lock(other.lock) {
    other.pointee = nullptr;
    other.count = nullptr;
    other.lock = nullptr;
  }

  Sptr& operator=(const Sptr& other) noexcept {
    Sptr(other).swap(*this);
    return *this;
  }

  Sptr& operator=(Sptr&& other) noexcept {
    Sptr(std::move(other)).swap(*this);
    return *this;
  }

  ~Sptr() { drop(); }

  // Gives up this copy's reference and leaves the handle empty.
  void reset() noexcept {
    drop();
    pointee = nullptr;
    count = nullptr;
    lock = nullptr;
  }

  void swap(Sptr& other) noexcept {
    std::swap(pointee, other.pointee);
    std::swap(count, other.count);
    std::swap(lock, other.lock);
  }

  T* get() const noexcept { return pointee; }
  T* operator->() const noexcept { return pointee; }
  T& operator*() const noexcept { return *pointee; }

  // True when the handle owns an object. A handle from the factory must be tested before use.
  explicit operator bool() const noexcept { return pointee != nullptr; }
  bool empty() const noexcept { return pointee == nullptr; }

  // The number of handles sharing the object (0 for an empty handle), read under the lock word.
  std::uint32_t useCount() const noexcept {
    if (count == nullptr) return 0;
    acquire(lock);
    const std::uint32_t value = *count;
    release(lock);
    return value;
  }

 private:
  static void acquire(std::uint32_t* word) noexcept {
    std::uint32_t previous = 1;
    do {
      previous = std::atomic_ref<std::uint32_t>(*word).exchange(previous, std::memory_order_acquire);
    } while (previous != 0);
  }

  static void release(std::uint32_t* word) noexcept {
    std::atomic_ref<std::uint32_t>(*word).store(0, std::memory_order_release);
  }

  void drop() noexcept {
    if (count == nullptr) return;
    acquire(lock);
    *count = *count - 1;
    const bool last = *count == 0;
    release(lock);
    if (!last) return;
    delete pointee;
    delete count;
    delete lock;
  }

  T* pointee = nullptr;
  std::uint32_t* count = nullptr;
  std::uint32_t* lock = nullptr;
};
