/* SPDX-License-Identifier: MIT */
/*
 * dravdb/traits.hpp: which C++ types stand for which values, in one place
 * for every header that takes or gives them: the strings and integers that
 * template tags take, the types that a statement argument may have, and
 * those that Row::get reads (the value types themselves are values.hpp's).
 * All of it is detail.
 */
#ifndef DRAVDB_TRAITS_HPP
#define DRAVDB_TRAITS_HPP

#include "dravdb/config.hpp"
#if DRAVDB_CXX20

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace dravdb {
class Numeric;
}

namespace dravdb::detail {

/* The C types that the tags read; other types are chosen by their range. */
template <class T> inline constexpr bool is_string_like_v =
    std::is_same_v<T, const char *> || std::is_same_v<T, char *> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, std::string_view>;

/* Integers in the arithmetic sense: no bool, no character types (which
 * would insert a code instead of a letter). */
template <class T> inline constexpr bool is_integer_v =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> && !std::is_same_v<T, wchar_t> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <class T, class Target> constexpr bool fits() {
    if constexpr (!is_integer_v<T>) {
        return false;
    } else {
        return std::cmp_greater_equal(std::numeric_limits<T>::min(), std::numeric_limits<Target>::min()) &&
               std::cmp_less_equal(std::numeric_limits<T>::max(), std::numeric_limits<Target>::max());
    }
}

template <class T> inline constexpr bool always_false = false;

template <class T> struct optional_value { using type = void; };
template <class T> struct optional_value<std::optional<T>> { using type = T; };

/* The byte vectors that Row::get<T> fills with a field's bytes. */
template <class T> inline constexpr bool is_byte_vector_v =
    std::is_same_v<T, std::vector<std::byte>> || std::is_same_v<T, std::vector<unsigned char>>;

/* The types that Row::get<T> reads a value as, also as an array's
 * elements: numbers, bool, text, an exact decimal, a date, an instant. */
template <class T> inline constexpr bool is_scalar_field_v =
    is_integer_v<T> || std::is_floating_point_v<T> || std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
    std::is_same_v<T, Numeric> || std::is_same_v<T, std::chrono::sys_days> ||
    std::is_same_v<T, std::chrono::sys_time<std::chrono::microseconds>>;

/* std::vector of a scalar field type (or of std::optional of one, which
 * takes NULL elements), other than the byte vectors: a PostgreSQL array. */
template <class T> struct vector_element { using type = void; };
template <class E, class A> struct vector_element<std::vector<E, A>> { using type = E; };
template <class T> constexpr bool is_array_field() {
    using E = typename vector_element<T>::type;
    if constexpr (std::is_void_v<E> || is_byte_vector_v<T>) {
        return false;
    } else if constexpr (!std::is_void_v<typename optional_value<E>::type>) {
        return is_scalar_field_v<typename optional_value<E>::type>;
    } else {
        return is_scalar_field_v<E>;
    }
}

/* The types that Row::get<T> reads (and std::optional of one). */
template <class T> inline constexpr bool is_field_type_v = is_scalar_field_v<T> ||
                                                           std::is_same_v<T, std::string_view> || is_byte_vector_v<T> ||
                                                           is_array_field<T>();

template <class T> inline constexpr bool is_byte_v = std::is_same_v<T, std::byte> || std::is_same_v<T, unsigned char>;

/* Containers whose bytes bind as one binary value. */
template <class T> struct is_bytes : std::false_type {};
template <class B, std::size_t E> struct is_bytes<std::span<B, E>>
    : std::bool_constant<is_byte_v<std::remove_const_t<B>>> {};
template <class B, class A> struct is_bytes<std::vector<B, A>> : std::bool_constant<is_byte_v<B>> {};
template <class T> inline constexpr bool is_bytes_v = is_bytes<T>::value;

template <class T> inline constexpr bool is_null_v =
    std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>;

/* The types that a statement argument may have, once decayed. */
template <class T> constexpr bool is_bindable() {
    if constexpr (is_null_v<T> || is_integer_v<T> || std::is_floating_point_v<T> || std::is_same_v<T, bool> ||
                  is_string_like_v<T> || is_bytes_v<T> || std::is_same_v<T, Numeric>) {
        return true;
    } else if constexpr (!std::is_void_v<typename optional_value<T>::type>) {
        return is_bindable<typename optional_value<T>::type>();
    } else {
        return false;
    }
}

}  // namespace dravdb::detail

#endif /* DRAVDB_CXX20 */
#endif /* DRAVDB_TRAITS_HPP */
