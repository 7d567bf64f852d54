// Internal failures: a broken invariant that input can reach (an index out of
// range, a NaN where a total order is needed, a missing required value). They
// end the current module call; the binding turns them into the module's
// internal-failure exception. Never index with an input-derived value without
// going through one of these checks: in C++ that is undefined behaviour.
#pragma once

#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick {

class InternalFailure : public std::runtime_error {
 public:
  explicit InternalFailure(const std::string& what) : std::runtime_error(what) {}
};

[[noreturn]] void fail(const std::string& message);

// A result would outgrow a documented size cap. Derives from std::bad_alloc so
// that any handler of allocation failure treats it as one; what() says which cap.
class SizeCapExceeded : public std::bad_alloc {
 public:
  explicit SizeCapExceeded(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Index `i` into a container of size `n`; throws InternalFailure when out of range.
inline std::size_t checked_index(std::size_t i, std::size_t n, const char* what = "index") {
  if (i >= n) [[unlikely]]
    fail(std::string(what) + " out of range: " + std::to_string(i) + " >= " + std::to_string(n));
  return i;
}

template <class T>
inline T& at(std::vector<T>& v, std::size_t i) {
  return v[checked_index(i, v.size())];
}
template <class T>
inline const T& at(const std::vector<T>& v, std::size_t i) {
  return v[checked_index(i, v.size())];
}

}  // namespace tarnwick

namespace tw = tarnwick;

#define TW_CHECK(cond, message)                      \
  do {                                               \
    if (!(cond)) [[unlikely]] ::tarnwick::fail(message); \
  } while (0)
