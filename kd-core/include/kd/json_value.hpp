// A parsed JSON document that remembers where each value stood in its text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kd::json {

// Line (from 1) and column (bytes into the line) just after the value in the text.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;  // members in document order; keys are unique

enum class Kind { null, boolean, integer, unsigned_integer, floating, string, array, object };

class Value {
 public:
  // Defined below, once Member is complete (the variant needs all its alternatives complete).
  Value();
  explicit Value(std::nullptr_t, Position p = {});
  explicit Value(bool b, Position p = {});
  explicit Value(std::int64_t i, Position p = {});
  explicit Value(std::uint64_t u, Position p = {});
  Value(double d, std::string raw, Position p = {});
  explicit Value(std::string s, Position p = {});
  explicit Value(Array a, Position p = {});
  explicit Value(Object o, Position p = {});

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  Position position() const { return pos_; }
  void set_position(Position p) { pos_ = p; }

  bool is_null() const { return kind() == Kind::null; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_array() const { return kind() == Kind::array; }

  // Accessors; each may only be called when kind() matches.
  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_double() const { return std::get<Float>(v_).value; }
  const std::string& float_text() const { return std::get<Float>(v_).raw; }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The member of an object with this key, or null when absent (or not an object).
  const Value* find(std::string_view key) const;

  // "string \"abc\"", "integer `5`", "map", ...: how an error names what it found.
  std::string describe() const;

 private:
  struct Float {
    double value;
    std::string raw;
  };
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, Float, std::string, Array, Object> v_;
  Position pos_;
};

struct Member {
  std::string key;
  Value value;
};

inline Value::Value() = default;
inline Value::Value(std::nullptr_t, Position p) : pos_(p) {}
inline Value::Value(bool b, Position p) : v_(b), pos_(p) {}
inline Value::Value(std::int64_t i, Position p) : v_(i), pos_(p) {}
inline Value::Value(std::uint64_t u, Position p) : v_(u), pos_(p) {}
inline Value::Value(double d, std::string raw, Position p) : v_(Float{d, std::move(raw)}), pos_(p) {}
inline Value::Value(std::string s, Position p) : v_(std::move(s)), pos_(p) {}
inline Value::Value(Array a, Position p) : v_(std::move(a)), pos_(p) {}
inline Value::Value(Object o, Position p) : v_(std::move(o)), pos_(p) {}

}  // namespace kd::json
