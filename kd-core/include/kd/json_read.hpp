// Typed reading of parsed JSON: exact integer ranges, enumerations and records whose keys are all known.
#pragma once

#include "kd/json_parse.hpp"
#include "kd/json_value.hpp"
#include "kd/result.hpp"

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kd::json {

// "invalid type: string \"x\", expected u32 at line 2 column 9"
JsonError invalid_type(const Value& v, std::string_view expected);
// "invalid value: integer `300`, expected u8 at ..."
JsonError invalid_value(const Value& v, std::string_view expected);

// Reader<T>::read(const Value&) -> Result<T, JsonError>; specialise it for records and enumerations.
template <class T, class Enable = void>
struct Reader;

template <class T>
Result<T, JsonError> read(const Value& v) {
  return Reader<T>::read(v);
}

// Parses a whole text as T.
template <class T>
Result<T, JsonError> parse_as(std::string_view text) {
  KD_TRY(Value v, parse(text));
  return read<T>(v);
}

template <>
struct Reader<bool> {
  static Result<bool, JsonError> read(const Value& v) {
    if (v.kind() != Kind::boolean) return invalid_type(v, "a boolean");
    return v.as_bool();
  }
};

template <>
struct Reader<std::string> {
  static Result<std::string, JsonError> read(const Value& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.as_string();
  }
};

template <class Int>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<Int, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<Int, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<Int, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<Int, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<Int, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<Int, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<Int, std::int32_t>) return "i32";
  else return "i64";
}

// Integers are taken only from JSON integers within the type's range: no float, no sign change.
template <class Int>
struct Reader<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  static Result<Int, JsonError> read(const Value& v) {
    constexpr auto name = integer_name<Int>();
    if (v.kind() == Kind::unsigned_integer) {
      if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return invalid_value(v, name);
      return static_cast<Int>(v.as_uint());
    }
    if (v.kind() == Kind::integer) {
      std::int64_t i = v.as_int();
      if constexpr (std::is_unsigned_v<Int>) {
        if (i < 0) return invalid_value(v, name);
        if (static_cast<std::uint64_t>(i) > std::numeric_limits<Int>::max()) return invalid_value(v, name);
      } else {
        if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return invalid_value(v, name);
      }
      return static_cast<Int>(i);
    }
    return invalid_type(v, name);
  }
};

template <>
struct Reader<double> {
  static Result<double, JsonError> read(const Value& v) {
    switch (v.kind()) {
      case Kind::floating: return v.as_double();
      case Kind::integer: return static_cast<double>(v.as_int());
      case Kind::unsigned_integer: return static_cast<double>(v.as_uint());
      default: return invalid_type(v, "f64");
    }
  }
};

// null or absent reads as none.
template <class T>
struct Reader<std::optional<T>> {
  static Result<std::optional<T>, JsonError> read(const Value& v) {
    if (v.is_null()) return std::optional<T>{};
    KD_TRY(T t, Reader<T>::read(v));
    return std::optional<T>(std::move(t));
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<std::vector<T>, JsonError> read(const Value& v) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& item : v.as_array()) {
      KD_TRY(T t, Reader<T>::read(item));
      out.push_back(std::move(t));
    }
    return out;
  }
};

// One enumeration value and its text.
template <class E>
struct EnumName {
  std::string_view text;
  E value;
};

// "unknown variant `x`, expected `folder` or `lastGood`"
JsonError unknown_variant(const Value& v, const std::vector<std::string_view>& names);

template <class E>
Result<E, JsonError> read_enum(const Value& v, std::initializer_list<EnumName<E>> names) {
  if (!v.is_string()) return invalid_type(v, "a string");
  for (const auto& n : names)
    if (v.as_string() == n.text) return n.value;
  std::vector<std::string_view> list;
  for (const auto& n : names) list.push_back(n.text);
  return unknown_variant(v, list);
}

enum class UnknownKeys { refuse, ignore };

// The members of one JSON object read as a record: the object's type is checked when opened, keys outside
// the record's list are refused (or ignored), and each field is read by name.
class Fields {
 public:
  // `record` names the record in errors ("struct Registered"); `keys` are all the keys it knows.
  static Result<Fields, JsonError> open(const Value& v, std::string_view record, std::initializer_list<std::string_view> keys,
                                        UnknownKeys unknown = UnknownKeys::refuse);

  // A key that must be present.
  template <class T>
  Result<T, JsonError> required(std::string_view key) const {
    const Value* v = object_->find(key);
    if (!v) return missing(key);
    return Reader<T>::read(*v);
  }
  // A key that may be absent: absent gives the fallback.
  template <class T>
  Result<T, JsonError> optional(std::string_view key, T fallback) const {
    const Value* v = object_->find(key);
    if (!v) return fallback;
    return Reader<T>::read(*v);
  }
  // A key that may be absent or null: both give none.
  template <class T>
  Result<std::optional<T>, JsonError> optional(std::string_view key) const {
    const Value* v = object_->find(key);
    if (!v) return std::optional<T>{};
    return Reader<std::optional<T>>::read(*v);
  }
  // A required key read by a caller-given function (an enumeration, a nested record with its own rules).
  template <class F>
  auto required_with(std::string_view key, F&& read_fn) const -> decltype(read_fn(std::declval<const Value&>())) {
    const Value* v = object_->find(key);
    if (!v) return missing(key);
    return read_fn(*v);
  }

  const Value* find(std::string_view key) const { return object_->find(key); }
  const Value& object() const { return *object_; }
  JsonError missing(std::string_view key) const;

 private:
  explicit Fields(const Value* object) : object_(object) {}
  const Value* object_;
};

}  // namespace kd::json
