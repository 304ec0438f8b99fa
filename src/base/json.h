#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

// JSON with the rules of Go's encoding/json, which the app, the server and stored files
// speak: member names matched without regard to case, unknown members ignored, a wrongly
// typed member an error; records encoded with fields in declared order, map keys sorted,
// "<", ">" and "&" written as \u003c, \u003e, \u0026.
namespace mirvak::base::json {

// Parsed documents keep the input's member order (duplicates: the last one wins, as in Go).
using Value = nlohmann::ordered_json;

// Parses exactly one JSON value (white space around it allowed). Errors read like Go's:
// "unexpected end of JSON input", "invalid character 'x' looking for beginning of value".
Result<Value> Parse(std::string_view text);

// Reads the members of one JSON object into a record's fields with Go's decoding rules.
// `record` is the record's type name used in error texts, as in
// "json: cannot unmarshal number into Go struct field request.op of type string".
class ObjectReader {
 public:
  // Fails with "json: cannot unmarshal <kind> into Go value of type <pkg.record>" when v is
  // not an object (a null leaves everything at its zero value, as in Go).
  static Result<ObjectReader> From(const Value& v, std::string_view record);

  // The member for a field name: an exact match, otherwise a case-insensitive one; the last
  // such member in input order; nullptr when absent (the field keeps its value).
  const Value* Find(std::string_view field) const;

  // Each reads the named field; absent or null leaves `out` unchanged; a wrong type fails.
  Error String(std::string_view field, std::string& out) const;
  Error Bool(std::string_view field, bool& out) const;
  Error Int64(std::string_view field, std::int64_t& out) const;
  Error Uint64(std::string_view field, std::uint64_t& out) const;
  Error Int(std::string_view field, int& out) const;
  Error Double(std::string_view field, double& out) const;
  Error StringList(std::string_view field, std::vector<std::string>& out) const;

  // The error for a member of the wrong type, in Go's words; `goType` as Go names it
  // ("string", "int64", "[]string", "core.Endpoint").
  Error TypeError(std::string_view field, const Value& got, std::string_view goType) const;

 private:
  const Value* obj_ = nullptr;
  std::string record_;
};

// Go's name for the kind of a JSON value in unmarshal errors: "string", "number", "bool",
// "array", "object", "null".
std::string_view KindName(const Value& v);

// Encodes v compactly with Go's escaping. Objects are written in the Value's member order;
// build records in declared field order and maps with sorted keys (SortedObject helps).
std::string Encode(const Value& v);
// Go's string encoding of one text, quotes included (invalid UTF-8 becomes \ufffd).
std::string EncodeString(std::string_view s);

}  // namespace mirvak::base::json
