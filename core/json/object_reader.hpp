#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/json/error.hpp"
#include "core/json/node.hpp"
#include "core/json/value_reader.hpp"

namespace dravik::core::json {

// What a record does with members it does not know: skip them (serde's
// default) or refuse them (#[serde(deny_unknown_fields)]).
enum class Unknown { Skip, Refuse };
// Whether a record may also be written as an array of its fields in
// declaration order, as serde allows for structs.
enum class Form { Object, ObjectOrArray };
// Required: absent is "missing field". Optional: absent or null leaves the
// std::optional empty (in array form it must still be there, as in serde).
// Defaulted: absent keeps the value already in the target.
enum class Presence { Required, Optional, Defaulted };

// Reads one record with serde's rules. Declare the fields, then finish():
//
//   Result<InstanceConfig> read_instance_config(const json::Node& node) {
//     InstanceConfig cfg;
//     json::ObjectReader r{"InstanceConfig", node, json::Unknown::Refuse};
//     r.required("id", cfg.id);
//     r.optional("subdomain", cfg.subdomain);
//     r.defaulted("autoStart", cfg.auto_start);
//     r.required("loader", cfg.loader, kLoaders);      // string enum
//     r.required("java", cfg.java, read_java_config);  // nested record
//     return r.finish(cfg);
//   }
//
// finish() walks the members in document order, so the first problem in the
// text is the one reported; missing fields are checked at the closing brace.
// Places are serde_json's: a bad value at its last byte (an array or object
// just before its bracket), a duplicate or refused unknown key after the key
// and the whitespace that follows it, a missing field at the closing brace.
// Field names and the targets must outlive the reader.
class ObjectReader {
 public:
  using FieldReader = std::function<Status(const Node&)>;

  ObjectReader(std::string_view record_name, const Node& node, Unknown unknown = Unknown::Skip,
               Form form = Form::Object);

  template <class T>
  ObjectReader& required(std::string_view name, T& out) {
    static_assert(!detail::IsOptional<T>::value, "use optional() for std::optional members");
    return custom(name, [&out](const Node& value) { return read(value, out); });
  }
  template <class T, class Leaf>
  ObjectReader& required(std::string_view name, T& out, Leaf leaf) {
    return custom(name, [&out, leaf = std::move(leaf)](const Node& value) { return read(value, out, leaf); });
  }

  template <class T>
  ObjectReader& optional(std::string_view name, std::optional<T>& out) {
    out.reset();
    return custom(name, [&out](const Node& value) { return read(value, out); }, Presence::Optional);
  }
  template <class T, class Leaf>
  ObjectReader& optional(std::string_view name, std::optional<T>& out, Leaf leaf) {
    out.reset();
    return custom(
        name, [&out, leaf = std::move(leaf)](const Node& value) { return read(value, out, leaf); },
        Presence::Optional);
  }

  template <class T>
  ObjectReader& defaulted(std::string_view name, T& out) {
    return custom(name, [&out](const Node& value) { return read(value, out); }, Presence::Defaulted);
  }
  template <class T, class Leaf>
  ObjectReader& defaulted(std::string_view name, T& out, Leaf leaf) {
    return custom(
        name, [&out, leaf = std::move(leaf)](const Node& value) { return read(value, out, leaf); },
        Presence::Defaulted);
  }

  // A field read by `reader` when present (null included). Errors it returns
  // without a place are placed where serde_json would place them.
  ObjectReader& custom(std::string_view name, FieldReader reader,
                       Presence presence = Presence::Required);

  // One field sent under any of `names` (serde's aliases): every name fills
  // the same target, and a second appearance, under the same name or another
  // of them, is a duplicate named by the first name, as is a missing field.
  // A std::optional target is Optional (null is absent); others keep their
  // value when absent.
  template <class T>
  ObjectReader& aliased(std::initializer_list<std::string_view> names, T& out) {
    if constexpr (detail::IsOptional<T>::value) {
      out.reset();
      return custom(names, [&out](const Node& value) { return read(value, out); }, Presence::Optional);
    } else {
      return custom(names, [&out](const Node& value) { return read(value, out); }, Presence::Defaulted);
    }
  }
  ObjectReader& custom(std::initializer_list<std::string_view> names, FieldReader reader, Presence presence);

  Status finish();
  template <class T>
  Result<T> finish(T& record) {
    if (auto status = finish(); !status) return std::unexpected(std::move(status.error()));
    return std::move(record);
  }

 private:
  struct Field {
    std::string_view name;
    Presence presence;
    FieldReader reader;
    std::vector<std::string_view> aliases;  // further names of the same field
  };

  Status finish_object() const;
  Status finish_array() const;
  std::optional<std::size_t> field_index(std::string_view name) const;
  std::vector<std::string_view> field_names() const;
  std::string expecting() const;

  std::string_view record_name_;
  const Node& node_;
  Unknown unknown_;
  Form form_;
  std::vector<Field> fields_;
};

}  // namespace dravik::core::json
