#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

// JSON with the rules of Go's encoding/json, which the app, the server and stored files
// speak: member names matched without regard to case, unknown members ignored, a wrongly
// typed member an error; records encoded with fields in declared order, map keys sorted,
// "<", ">" and "&" written as \u003c, \u003e, \u0026. All functions are pure and
// thread-safe.
namespace mirvak::base::json {

// Parsed documents keep the input's member order; of a repeated name only the last member
// stays, at the place of its last occurrence (the last one wins, as in Go).
using Value = nlohmann::ordered_json;

// Parses exactly one JSON value (white space around it allowed) with the syntax of RFC
// 8259 as Go checks it. Errors read like Go's: "unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value", "invalid character '}' after
// object key", ... Strings are decoded as Go does: invalid UTF-8 bytes and unpaired
// surrogate escapes become U+FFFD. Integers that fit are stored as int64 (or uint64 above
// the int64 range); other numbers as double (out-of-range ones as infinity, which the
// typed readers refuse). Nesting deeper than 10000 levels is refused.
Result<Value> Parse(std::string_view text);

// Reads the members of one JSON object into a record's fields with Go's decoding rules.
// `record` is the record's type name used in error texts, as in
// "json: cannot unmarshal number into Go struct field request.op of type string"; it may
// carry a package ("main.request"), which only the whole-value error shows, as Go does.
// The reader points into the Value given to From, which must outlive it.
class ObjectReader {
 public:
  // Fails with "json: cannot unmarshal <kind> into Go value of type <pkg.record>" when v is
  // not an object (a null leaves everything at its zero value, as in Go).
  static Result<ObjectReader> From(const Value& v, std::string_view record);

  // The member for a field name: the last member, in input order, whose name equals the
  // field's exactly or without regard to case (Go's simple case folding, so the Kelvin
  // sign matches "k"); nullptr when absent (the field keeps its value).
  const Value* Find(std::string_view field) const;

  // Each reads the named field; absent or null leaves `out` unchanged; a wrong type fails.
  // Integer readers refuse fractions, exponents and values out of their type's range with
  // "json: cannot unmarshal number 1.5 into Go struct field r.f of type int64".
  Error String(std::string_view field, std::string& out) const;
  Error Bool(std::string_view field, bool& out) const;
  Error Int64(std::string_view field, std::int64_t& out) const;
  Error Uint64(std::string_view field, std::uint64_t& out) const;
  Error Int(std::string_view field, int& out) const;
  Error Double(std::string_view field, double& out) const;
  // A null empties the list (Go sets a slice to nil); elements must be strings (a null
  // element becomes "").
  Error StringList(std::string_view field, std::vector<std::string>& out) const;
  // A nested record: `out` reads the member's object (a reader with no members when the
  // member is absent or null); anything else fails as a type error of `goType`.
  Error Object(std::string_view field, std::string_view goType, ObjectReader& out) const;

  // The error for a member of the wrong type, in Go's words; `goType` as Go names it
  // ("string", "int64", "[]string", "core.Endpoint"). A number is shown as "number"
  // (NumberTypeError shows its value).
  Error TypeError(std::string_view field, const Value& got, std::string_view goType) const;
  // "json: cannot unmarshal number <value> into Go struct field ..." for numbers that do
  // not fit the field's numeric type.
  Error NumberTypeError(std::string_view field, const Value& got, std::string_view goType) const;

  ObjectReader() = default;

 private:
  const Value* obj_ = nullptr;
  std::string record_;
};

// Go's name for the kind of a JSON value in unmarshal errors: "string", "number", "bool",
// "array", "object", "null".
std::string_view KindName(const Value& v);
// A number as text: integers in decimal, doubles in their shortest form as Go writes them.
std::string NumberText(const Value& v);

// Encodes v compactly with Go's escaping. Objects are written in the Value's member order;
// build records in declared field order and maps with sorted keys (SortedObject helps).
// Numbers as Go writes them (doubles in their shortest form, exponent outside
// [1e-6, 1e21)); a non-finite double or a binary value is written as null.
std::string Encode(const Value& v);
// Go's string encoding of one text, quotes included: \" \\ \b \f \n \r \t, other control
// characters and "<", ">", "&", U+2028, U+2029 as \u00XX / \u20XX, invalid UTF-8 bytes
// as \ufffd.
std::string EncodeString(std::string_view s);

// An object with the map's members in sorted key order (bytewise, as Go sorts map keys).
Value SortedObject(const std::map<std::string, Value>& members);

// Omit-empty members: each adds key to the object only when the value is not empty,
// zero or false, keeping the order in which members are put.
void PutOmitEmpty(Value& object, std::string_view key, std::string_view value);
inline void PutOmitEmpty(Value& object, std::string_view key, const char* value) {
  PutOmitEmpty(object, key, std::string_view(value));
}
void PutOmitEmptyInt(Value& object, std::string_view key, std::int64_t value);
void PutOmitEmptyUint(Value& object, std::string_view key, std::uint64_t value);
void PutOmitEmptyBool(Value& object, std::string_view key, bool value);

}  // namespace mirvak::base::json
