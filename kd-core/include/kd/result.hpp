// The result type of every fallible operation, and the macros that propagate its errors.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <type_traits>
#include <utility>

namespace kd {

// An error that is only its message text. It has no constructor from a string, so that a result whose
// value is a text or a path never confuses value and error.
class ErrorText {
 public:
  static ErrorText of(std::string text) {
    ErrorText e;
    e.text_ = std::move(text);
    return e;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A value of T or an error E. E is the component's own error type; its text is the user-facing message.
// A result is never dropped unread: the build turns a discarded one into an error (write (void) where
// ignoring it is the point).
template <class T, class E>
class [[nodiscard]] Result : public boost::system::result<T, E> {
 public:
  using boost::system::result<T, E>::result;
  Result(boost::system::result<T, E> other) : boost::system::result<T, E>(std::move(other)) {}
};

// The same result with its error turned into another error type by `f`.
template <class T, class E, class F>
auto map_error(Result<T, E>&& r, F&& f) -> Result<T, std::invoke_result_t<F, const E&>> {
  using R = Result<T, std::invoke_result_t<F, const E&>>;
  if (!r) return R(boost::system::in_place_error, f(r.error()));
  if constexpr (std::is_void_v<T>) {
    return R();
  } else {
    return R(boost::system::in_place_value, std::move(*r));
  }
}

// Used only by result::value(), which the code does not call: errors are read with has_value()/error().
template <class E>
[[noreturn]] void throw_exception_from_error(E const&, boost::source_location const&) {
  std::terminate();
}

}  // namespace kd

#define KD_CAT2_(a, b) a##b
#define KD_CAT_(a, b) KD_CAT2_(a, b)

// KD_TRY(auto x, expr);  evaluates expr; returns its error, or binds its value to the declaration.
#define KD_TRY(decl, expr) KD_TRY_IMPL_(KD_CAT_(kd_try_, __LINE__), decl, expr, return)
// KD_CHECK(expr);  evaluates expr (a result of any type); returns its error.
#define KD_CHECK(expr) KD_CHECK_IMPL_(KD_CAT_(kd_try_, __LINE__), expr, return)
// The same inside coroutines.
#define KD_CO_TRY(decl, expr) KD_TRY_IMPL_(KD_CAT_(kd_try_, __LINE__), decl, expr, co_return)
#define KD_CO_CHECK(expr) KD_CHECK_IMPL_(KD_CAT_(kd_try_, __LINE__), expr, co_return)

#define KD_TRY_IMPL_(tmp, decl, expr, ret) \
  auto tmp = (expr);                       \
  if (!tmp) ret std::move(tmp).error();    \
  decl = std::move(*tmp)
#define KD_CHECK_IMPL_(tmp, expr, ret)        \
  do {                                        \
    auto tmp = (expr);                        \
    if (!tmp) ret std::move(tmp).error();     \
  } while (false)
