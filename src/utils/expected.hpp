// std::expected where the standard library has it. The fuzzing build uses
// clang 14, whose front end cannot compile libstdc++ 12's <expected>; for it
// this header carries the small part of the interface the program uses.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace korlan::utils {
// An alias rather than a wrapper, so both builds spell Result and fail() the same way.
template <typename T, typename E>
using expected = std::expected<T, E>;
template <typename E>
using unexpected = std::unexpected<E>;
}  // namespace korlan::utils

#else
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace korlan::utils {

template <typename E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};

template <typename T, typename E>
class expected {
 public:
  using value_type = T;
  // Starts in the value state with a default-built T, as std::expected does.
  expected() : v_(std::in_place_index<0>) {}
  // Skipped when U is this expected itself, so copying and moving use the implicit constructors,
  // not this one.
  template <typename U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, expected>)expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  // Any unexpected<G> whose G can build an E lands in the error slot (index 1).
  template <typename G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u).error()) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get throws bad_variant_access when an error is held; check operator bool first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  // Throws bad_variant_access when a value is held.
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  // An empty optional means success; only an unexpected fills it.
  expected() = default;
  template <typename G>
  expected(unexpected<G> u) : e_(std::move(u).error()) {}  // NOLINT

  bool has_value() const { return !e_; }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  void operator*() const {}
  // Precondition: the result is false; on success this dereferences an empty optional.
  E& error() & { return *e_; }
  const E& error() const& { return *e_; }

 private:
  std::optional<E> e_;
};

}  // namespace korlan::utils
#endif
