#pragma once
// Secrets in memory: the edge's decrypted private key, the key that decrypts it, the protection
// code of a registration. Freed memory is handed out again and ends up in core dumps and swap, so
// every buffer that held a secret is wiped before it is given back: by explicit_bzero, which the
// compiler may not leave out as a dead store.
//
// SecureString holds secret text. Its buffer comes from WipingAllocator, so the buffers a growing
// string leaves behind are wiped as well as the last one, and its destructor wipes the inline
// buffer of a short text too. It cannot be copied by accident, only moved; it reads as a
// std::string_view for the code that parses it.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace mce {

inline void wipe_bytes(void* data, std::size_t size) noexcept {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

// Wipes the whole buffer of a plain string (its capacity, as earlier contents may lie beyond its
// current size) and empties it.
inline void wipe_string(std::string& text) noexcept {
  wipe_bytes(text.data(), text.capacity());
  text.clear();
}

// An allocator that wipes memory before giving it back. `Base` does the allocating (a parameter
// for tests, which watch what is given back).
template <typename T, typename Base = std::allocator<T>>
struct WipingAllocator {
  using value_type = T;
  template <typename U>
  struct rebind {
    using other =
        WipingAllocator<U, typename std::allocator_traits<Base>::template rebind_alloc<U>>;
  };

  WipingAllocator() noexcept = default;
  template <typename U, typename B>
  WipingAllocator(const WipingAllocator<U, B>&) noexcept {}

  T* allocate(std::size_t n) { return Base().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe_bytes(p, n * sizeof(T));
    Base().deallocate(p, n);
  }

  template <typename U, typename B>
  bool operator==(const WipingAllocator<U, B>&) const noexcept {
    return true;
  }
};

class SecureString {
 public:
  using Text = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

  SecureString() = default;
  explicit SecureString(std::string_view text) : text_(text) {}
  // Takes the text of a plain string and wipes the plain string's buffer.
  static SecureString take(std::string& plain) {
    SecureString s(plain);
    wipe_string(plain);
    return s;
  }

  SecureString(SecureString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecureString& operator=(SecureString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecureString(const SecureString&) = delete;
  SecureString& operator=(const SecureString&) = delete;
  ~SecureString() { wipe(); }

  std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return text_.data(); }
  char* data() noexcept { return text_.data(); }
  const char* c_str() const noexcept { return text_.c_str(); }
  std::size_t size() const noexcept { return text_.size(); }
  bool empty() const noexcept { return text_.empty(); }

  void append(std::string_view more) { text_.append(more); }
  void resize(std::size_t size) { text_.resize(size); }

  friend bool operator==(const SecureString& a, std::string_view b) noexcept {
    return a.view() == b;
  }
  friend bool operator==(const SecureString& a, const SecureString& b) noexcept {
    return a.view() == b.view();
  }

 private:
  // The inline buffer of a short text is not freed memory: it is wiped here.
  void wipe() noexcept {
    wipe_bytes(text_.data(), text_.capacity());
    text_.clear();
  }

  Text text_;
};

}  // namespace mce
