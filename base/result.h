// Result<T, E>: the value of an operation that can fail. Errors are values in
// this code base; no exception crosses a module boundary. A Result holds
// either a T (success) or an E (failure), never both, never neither.
//
// Build a success from a T (implicitly) and a failure with `Err(e)`:
//
//   Result<int, IoError> parse(...) {
//     if (bad) return Err(IoError{...});
//     return 42;
//   }
//
// Thread safety: a Result is a plain value; share it as you would share T.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace holven {

// Wraps an error so that Result<T, E> can be built from it even when T and E
// are the same type.
template <class E>
struct Err {
  // Spelled out: clang 14 (the fuzzing build) lacks parenthesised
  // aggregate initialisation.
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<E, U &&>)
  Result(Err<U>&& e) : state_(std::in_place_index<1>, std::move(e.error)) {}
  template <class U>
    requires(std::is_constructible_v<E, const U&>)
  Result(const Err<U>& e) : state_(std::in_place_index<1>, e.error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok()
  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, E> state_;
};

// Result<void, E>: success carries nothing.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class U>
    requires(std::is_constructible_v<E, U &&>)
  Result(Err<U>&& e) : state_(std::in_place_index<1>, std::move(e.error)) {}
  template <class U>
    requires(std::is_constructible_v<E, const U&>)
  Result(const Err<U>& e) : state_(std::in_place_index<1>, e.error) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<Unit, E> state_;
};

// Returns early with the error of a failed Result expression; otherwise yields
// nothing. For Results whose value is needed, use HOLVEN_TRY_ASSIGN.
#define HOLVEN_TRY(expr)                                   \
  do {                                                     \
    auto&& holven_try_result_ = (expr);                    \
    if (!holven_try_result_.ok())                          \
      return ::holven::Err{std::move(holven_try_result_).error()}; \
  } while (0)

#define HOLVEN_CONCAT_INNER_(a, b) a##b
#define HOLVEN_CONCAT_(a, b) HOLVEN_CONCAT_INNER_(a, b)
#define HOLVEN_TRY_ASSIGN_IMPL_(tmp, lhs, expr)            \
  auto tmp = (expr);                                       \
  if (!tmp.ok()) return ::holven::Err{std::move(tmp).error()}; \
  lhs = std::move(tmp).value()
#define HOLVEN_TRY_ASSIGN(lhs, expr) \
  HOLVEN_TRY_ASSIGN_IMPL_(HOLVEN_CONCAT_(holven_try_, __LINE__), lhs, expr)

}  // namespace holven
