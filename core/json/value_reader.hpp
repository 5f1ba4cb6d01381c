#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/messages.hpp"
#include "core/json/node.hpp"

namespace dravik::core::json {

// read(node, out) fills `out` from a value the way serde_json would fill the
// matching Rust type, refusing anything else with serde's message:
// bool, every fixed-width integer (exact ranges), float and double (integers
// accepted), std::string, std::vector, std::optional (null is empty),
// std::map keyed by string, and nlohmann::json / ordered_json taking any value.
// read(node, out, leaf) does the same with `leaf` reading the innermost
// values: a record reader `Result<T>(const Node&)` or a Variants table, so
// `std::vector<std::optional<Mod>>` takes `read_mod`.

Status read(const Node& node, bool& out);
Status read(const Node& node, std::string& out);
Status read(const Node& node, double& out);
Status read(const Node& node, float& out);
Status read(const Node& node, nlohmann::json& out);
Status read(const Node& node, nlohmann::ordered_json& out);

namespace detail {

Status read_signed(const Node& node, std::int64_t min, std::int64_t max, std::string_view expected,
                   std::int64_t& out);
Status read_unsigned(const Node& node, std::uint64_t max, std::string_view expected,
                     std::uint64_t& out);

// Checks what every container read starts with: the value's kind and that
// the text's syntax error did not replace it.
Status expect_array(const Node& node);
Status expect_object(const Node& node, std::string_view expected);
// The text's syntax error when it cut the container short, else success.
Status after_last(const Node& node);

template <class I>
constexpr std::string_view integer_name() {
  constexpr std::array<std::string_view, 4> kSigned = {"i8", "i16", "i32", "i64"};
  constexpr std::array<std::string_view, 4> kUnsigned = {"u8", "u16", "u32", "u64"};
  constexpr std::size_t index = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  return std::is_signed_v<I> ? kSigned[index] : kUnsigned[index];
}

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T, class A, class ReadOne>
Status read_items(const Node& node, std::vector<T, A>& out, const ReadOne& read_one) {
  if (auto status = expect_array(node); !status) return status;
  out.clear();
  out.reserve(node.items().size());
  for (const Node& item : node.items()) {
    T value{};
    if (auto status = read_one(item, value); !status) {
      return std::unexpected(placed_after(std::move(status.error()), item, Container::Array));
    }
    out.push_back(std::move(value));
  }
  return after_last(node);
}

template <class T, class ReadOne>
Status read_maybe(const Node& node, std::optional<T>& out, const ReadOne& read_one) {
  if (node.is_null()) {
    out.reset();
    return {};
  }
  return read_one(node, out.emplace());
}

template <class M, class ReadOne>
Status read_entries(const Node& node, M& out, const ReadOne& read_one) {
  if (auto status = expect_object(node, "a map"); !status) return status;
  out.clear();
  for (const Member& member : node.members()) {
    typename M::mapped_type value{};
    if (auto status = read_one(member.value, value); !status) {
      return std::unexpected(placed_after(std::move(status.error()), member.value, Container::Object));
    }
    out.insert_or_assign(member.key, std::move(value));  // a later duplicate wins
  }
  return after_last(node);
}

template <class T>
inline constexpr bool kAlwaysFalse = false;

}  // namespace detail

template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char> && !std::same_as<I, wchar_t> &&
           !std::same_as<I, char8_t> && !std::same_as<I, char16_t> && !std::same_as<I, char32_t>)
Status read(const Node& node, I& out) {
  constexpr std::string_view name = detail::integer_name<I>();
  if constexpr (std::is_signed_v<I>) {
    std::int64_t value = 0;
    auto status = detail::read_signed(node, std::numeric_limits<I>::min(),
                                      std::numeric_limits<I>::max(), name, value);
    if (status) out = static_cast<I>(value);
    return status;
  } else {
    std::uint64_t value = 0;
    auto status = detail::read_unsigned(node, std::numeric_limits<I>::max(), name, value);
    if (status) out = static_cast<I>(value);
    return status;
  }
}

template <class T, class A>
Status read(const Node& node, std::vector<T, A>& out) {
  return detail::read_items(node, out, [](const Node& item, T& value) { return read(item, value); });
}

template <class T>
Status read(const Node& node, std::optional<T>& out) {
  return detail::read_maybe(node, out, [](const Node& inner, T& value) { return read(inner, value); });
}

template <class T, class C, class A>
Status read(const Node& node, std::map<std::string, T, C, A>& out) {
  return detail::read_entries(node, out, [](const Node& entry, T& value) { return read(entry, value); });
}

template <class T, class Leaf>
Status read(const Node& node, T& out, const Leaf& leaf) {
  if constexpr (std::is_same_v<std::invoke_result_t<const Leaf&, const Node&>, Result<T>>) {
    auto value = leaf(node);
    if (!value) return std::unexpected(std::move(value.error()));
    out = std::move(*value);
    return {};
  } else {
    auto read_one = [&leaf](const Node& inner, auto& value) { return read(inner, value, leaf); };
    if constexpr (detail::IsVector<T>::value) {
      return detail::read_items(node, out, read_one);
    } else if constexpr (detail::IsOptional<T>::value) {
      return detail::read_maybe(node, out, read_one);
    } else if constexpr (detail::IsStringMap<T>::value) {
      return detail::read_entries(node, out, read_one);
    } else {
      static_assert(detail::kAlwaysFalse<T>, "the leaf reader does not produce this type");
    }
  }
}

// The index in `names` of the enum variant `node` names, with serde_json's
// errors: unknown names give "unknown variant", values that are neither a
// string nor a one-member object {"name": null} give "expected value".
Result<std::size_t> read_variant_index(const Node& node, std::span<const std::string_view> names);

// A string enum's names and values, in declaration order:
//   constexpr auto kLoaders = json::variants<Loader>({{"native", Loader::Native},
//                                                     {"docker", Loader::Docker}});
//   r.required("loader", cfg.loader, kLoaders);
template <class E, std::size_t N>
struct Variants {
  std::array<std::string_view, N> names;
  std::array<E, N> values;

  Result<E> operator()(const Node& node) const {
    const auto index = read_variant_index(node, names);
    if (!index) return std::unexpected(index.error());
    return values[*index];
  }
  // The name of `value`, for writing it back.
  std::string_view name_of(E value) const {
    for (std::size_t i = 0; i < N; ++i) {
      if (values[i] == value) return names[i];
    }
    return {};
  }
};

template <class E, std::size_t N>
constexpr Variants<E, N> variants(const std::pair<std::string_view, E> (&table)[N]) {
  Variants<E, N> result{};
  for (std::size_t i = 0; i < N; ++i) {
    result.names[i] = table[i].first;
    result.values[i] = table[i].second;
  }
  return result;
}

}  // namespace dravik::core::json
