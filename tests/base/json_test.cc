/*
 * Checks the JSON layer from text to value and back. Parse turns text into a Value or an error
 * worded like Go's, ObjectReader then copies members into typed variables under Go's matching and
 * range rules, and Encode writes a compact document. Messages and output are compared as exact
 * text. Member order matters throughout: Parse keeps it, the reader uses it to decide between
 * names that match the same field, and Encode writes it out.
 */
#include "base/json.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "fixtures/small_stack.h"

namespace mirvak::base::json {
namespace {

// Go's encoding/json messages for the same inputs.
TEST(JsonParseTest, SyntaxErrorsLikeGo) {
  // Input that merely stops early gives one common message, while a wrong character is named along
  // with the place it was found. In "[01]" the number ends after the 0, so the 1 is an error after
  // an array element; at top level the same 1 comes after the whole value. Bytes that are not
  // ASCII are named as code points, so 0xff prints as the UTF-8 form of U+00FF.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[01]", "invalid character '1' after array element"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.a", "invalid character 'a' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"01", "invalid character '1' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"{\"a\":1}}", "invalid character '}' after top-level value"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"nulx", "invalid character 'x' in literal null (expecting 'l')"},
  };
  for (const auto& [in, want] : cases) {
    Result<Value> r = Parse(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

// The limit is exactly 10000 levels, counted alike for arrays and objects: 10000 parse and encode
// back unchanged, and one more is refused with an error.
TEST(JsonParseTest, NestingLimit) {
  const std::string ok = std::string(10000, '[') + std::string(10000, ']');
  Result<Value> deepest = Parse(ok);
  ASSERT_TRUE(deepest);
  EXPECT_EQ(Encode(*deepest), ok);
  std::string objects;
  for (int i = 0; i < 10000; i++) objects += "{\"a\":";
  objects += "1" + std::string(10000, '}');
  deepest = Parse(objects);
  ASSERT_TRUE(deepest);
  EXPECT_EQ(Encode(*deepest), objects);
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  Result<Value> r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid character '[' exceeded max depth");
}

// Request lines are decoded on threads of their own, whose stacks are 512 KiB by default on
// macOS: the deepest accepted document, with members after the deep one (which makes the
// member list grow), parses and encodes without recursing on the stack.
TEST(JsonParseTest, DeepDocumentsOnASmallStack) {
  // The enclosing object or array adds a level of its own. The first document thus reaches 1 +
  // 9999 = 10000 levels, and the other two 1 + 9998 = 9999.
  std::string objects;
  for (int i = 0; i < 9998; i++) objects += "{\"a\":";
  objects += "1" + std::string(9998, '}');
  const std::vector<std::string> docs = {
      "{\"x\":" + std::string(9999, '[') + std::string(9999, ']') + ",\"y\":1,\"z\":2}",
      "{\"x\":" + objects + ",\"y\":[],\"x\":" + objects + "}",
      "[" + std::string(9998, '[') + std::string(9998, ']') + ",{\"a\":1,\"b\":2}]",
  };
  for (std::size_t i = 0; i < docs.size(); i++) {
    SCOPED_TRACE(i);
    std::string encoded = "<not run>";
    // The parsed value lives inside the callback, so destroying it also happens on the small stack
    // and must not recurse deeply either. Only the resulting text is carried out.
    ASSERT_TRUE(test_support::onStackOf(512 * 1024, [&] {
      Result<Value> v = Parse(docs[i]);
      encoded = v ? Encode(*v) : v.error().Message();
    }));
    // The repeated "x" keeps only its last occurrence.
    const std::string want = i == 1 ? "{\"y\":[],\"x\":" + objects + "}" : docs[i];
    EXPECT_EQ(encoded, want);
  }
}

TEST(JsonParseTest, StringsDecodeLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\/b\"\\")", "a/b\"\\"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},  // lone high surrogate
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},                                         // the second escape stays its own
      {"\"\xff\"", "\xef\xbf\xbd"},                  // invalid UTF-8 byte
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},  // cut-off sequence: one per byte
      {"\"\xe6\x97\xa5\"", "\xe6\x97\xa5"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& [in, want] : cases) {
    Result<Value> r = Parse(in);
    ASSERT_TRUE(r) << in << ": " << r.error().Message();
    ASSERT_TRUE(r->is_string());
    EXPECT_EQ(r->get<std::string>(), want) << in;
  }
}

TEST(JsonParseTest, Values) {
  // The number's form decides its type. 18446744073709551615 fits only an unsigned 64-bit integer,
  // and -0 stays an integer. 1e400 and 1e-400 are not errors but become infinity and zero.
  Result<Value> r = Parse(
      " {\"i\":-5,\"u\":18446744073709551615,\"f\":1.5,\"z\":-0,\"big\":1e400,"
      "\"tiny\":1e-400,\"b\":true,\"n\":null,\"a\":[1,\"x\",{}],\"i\":7} ");
  ASSERT_TRUE(r) << r.error().Message();
  const Value& v = *r;
  EXPECT_EQ(v["i"].get<std::int64_t>(), 7);  // a repeated name: the last one counts
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<std::uint64_t>(), 18446744073709551615ULL);
  EXPECT_EQ(v["f"].get<double>(), 1.5);
  EXPECT_TRUE(v["z"].is_number_integer());
  EXPECT_TRUE(std::isinf(v["big"].get<double>()));
  EXPECT_EQ(v["tiny"].get<double>(), 0.0);
  EXPECT_TRUE(v["b"].get<bool>());
  EXPECT_TRUE(v["n"].is_null());
  EXPECT_EQ(Encode(v["a"]), R"([1,"x",{}])");
  EXPECT_TRUE(std::isinf(Parse("-1e400")->get<double>()));
  EXPECT_TRUE(Parse("-9223372036854775808")->is_number_integer());
  // One below the smallest 64-bit integer no longer fits, so the value falls back to floating
  // point, while the line above is the last that fits.
  EXPECT_TRUE(Parse("-9223372036854775809")->is_number_float());
}

// Of a repeated name the last member counts, at the place of its last occurrence; large
// objects find repeats through an index, small ones by scanning.
TEST(JsonParseTest, RepeatedNames) {
  // The two sizes reach both ways of finding repeats. With 3 names the input is k0, k1, k2, k1,
  // new, k0, new, and the result keeps k2, k1, k0, new with the later values.
  for (int n : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < n; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k1\":\"again\",\"new\":1,\"k0\":null,\"new\":2}";
    Result<Value> r = Parse(text);
    ASSERT_TRUE(r) << r.error().Message();
    std::string want = "{";
    for (int i = 2; i < n; i++) want += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    want += "\"k1\":\"again\",\"k0\":null,\"new\":2}";
    EXPECT_EQ(Encode(*r), want) << n;
  }
}

// The type name given here shapes the messages: an error about a field shows only the part after
// the dot, as in "request.id", while an error about the whole value shows "main.request".
Result<ObjectReader> reader(const Value& v) { return ObjectReader::From(v, "main.request"); }

TEST(JsonReaderTest, TypeErrorsLikeGo) {
  struct Case {
    std::string doc;
    std::string want;
  };
  // Each document has one member that does not fit. Where the kind is right but the value does not
  // fit, the message also gives the number: 9223372036854775808 is one above the int64 maximum,
  // and 2147483648 one above that of int. A wrong list element is reported against the element
  // type string, not []string.
  const Case cases[] = {
      {R"({"id":"x"})",
       "json: cannot unmarshal string into Go struct field request.id of type int64"},
      {R"({"op":5})",
       "json: cannot unmarshal number into Go struct field request.op of type string"},
      {R"({"op":{}})",
       "json: cannot unmarshal object into Go struct field request.op of type string"},
      {R"({"op":[]})",
       "json: cannot unmarshal array into Go struct field request.op of type string"},
      {R"({"id":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field request.id of type int64"},
      {R"({"id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field request.id of type "
       "int64"},
      {R"({"n":-1})",
       "json: cannot unmarshal number -1 into Go struct field request.n of type uint64"},
      {R"({"n":0.5})",
       "json: cannot unmarshal number 0.5 into Go struct field request.n of type uint64"},
      {R"({"b":"true"})",
       "json: cannot unmarshal string into Go struct field request.b of type bool"},
      {R"({"b":0})", "json: cannot unmarshal number into Go struct field request.b of type bool"},
      {R"({"l":"x"})",
       "json: cannot unmarshal string into Go struct field request.l of type []string"},
      {R"({"l":["a",1]})",
       "json: cannot unmarshal number into Go struct field request.l of type string"},
      {R"({"k":true})", "json: cannot unmarshal bool into Go struct field request.k of type int"},
      {R"({"k":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field request.k of type int"},
      {R"({"d":"1"})",
       "json: cannot unmarshal string into Go struct field request.d of type float64"},
      {R"({"e":1})",
       "json: cannot unmarshal number into Go struct field request.e of type core.Endpoint"},
  };
  for (const Case& c : cases) {
    Result<Value> v = Parse(c.doc);
    ASSERT_TRUE(v) << c.doc;
    Result<ObjectReader> r = reader(*v);
    ASSERT_TRUE(r);
    std::string s;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    bool b = false;
    int k = 0;
    double d = 0;
    std::vector<std::string> l;
    ObjectReader e;
    // Every reader runs on each document, and those whose member is absent must return no error.
    // Joining the messages therefore gives just the one expected text, and a reader that complains
    // wrongly shows up as extra text.
    Error errs[] = {r->String("op", s),    r->Int64("id", i),
                    r->Uint64("n", u),     r->Bool("b", b),
                    r->StringList("l", l), r->Int("k", k),
                    r->Double("d", d),     r->Object("e", "core.Endpoint", e)};
    std::string got;
    for (const Error& err : errs) {
      if (err) got += err.Message();
    }
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

TEST(JsonReaderTest, WholeValueOfWrongKind) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type main.request"},
      {"\"x\"", "json: cannot unmarshal string into Go value of type main.request"},
      {"3", "json: cannot unmarshal number into Go value of type main.request"},
  };
  for (const auto& [doc, want] : cases) {
    Result<ObjectReader> r = reader(*Parse(doc));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), want);
  }
  // null decodes to the zero record.
  Value null = *Parse("null");
  Result<ObjectReader> r = reader(null);
  ASSERT_TRUE(r);
  // The string starts with a value to show that reading an absent member succeeds and leaves the
  // variable untouched.
  std::string s = "kept";
  EXPECT_FALSE(r->String("op", s));
  EXPECT_EQ(s, "kept");
}

TEST(JsonReaderTest, MembersMatchedLikeGo) {
  // Names are compared without regard to case, including two characters outside ASCII: U+212A, the
  // Kelvin sign, matches k, and U+017F, the long s, matches s. A null leaves a string as it was,
  // empties a list, and becomes an empty string as a list element.
  Value v =
      *Parse(R"({"OP":"start","Uid":"first","uid":"second","ignored":[1,2],"\u212a":"kelvin",)"
             R"("\u017fp":"long s","N":null,"Cnt":12,"L":["a",null,"c"],"Z":null})");
  Result<ObjectReader> r = reader(v);
  ASSERT_TRUE(r);
  std::string op, uid, k, sp, n = "unchanged";
  std::int64_t cnt = 0;
  std::vector<std::string> l, z = {"gone"};
  ASSERT_FALSE(r->String("op", op));
  ASSERT_FALSE(r->String("uid", uid));
  ASSERT_FALSE(r->String("k", k));
  ASSERT_FALSE(r->String("sp", sp));
  ASSERT_FALSE(r->String("n", n));
  ASSERT_FALSE(r->Int64("cnt", cnt));
  ASSERT_FALSE(r->StringList("l", l));
  ASSERT_FALSE(r->StringList("z", z));
  EXPECT_EQ(op, "start");
  EXPECT_EQ(uid, "second");  // last member that maps to the field wins
  EXPECT_EQ(k, "kelvin");
  EXPECT_EQ(sp, "long s");
  EXPECT_EQ(n, "unchanged");
  EXPECT_EQ(cnt, 12);
  EXPECT_EQ(l, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_TRUE(z.empty());
  // Find gives a null pointer for a name that is not there, so its result has to be checked before
  // use.
  EXPECT_EQ(r->Find("absent"), nullptr);
  EXPECT_EQ(r->Find("o"), nullptr);  // no prefix matches
}

// Go lets the member that comes last in the input win, whether its name matched exactly or
// only without regard to case, and even when an exact name is repeated.
TEST(JsonReaderTest, LastMemberInInputWins) {
  // This relies on the parser placing a repeated name where it last occurred. In the first case it
  // leaves Uid = "b", then uid = "c", and the reader takes the later one. Had uid stayed at its
  // first place, the answer would be "b".
  const std::pair<std::string, std::string> cases[] = {
      {R"({"uid":"a","Uid":"b","uid":"c"})", "c"},
      {R"({"Uid":"b","uid":"c","Uid":"d"})", "d"},
      {R"({"UID":"x","uid":"y"})", "y"},
      {R"({"uid":"y","UID":"x"})", "x"},
  };
  for (const auto& [doc, want] : cases) {
    Value v = *Parse(doc);
    std::string got;
    ASSERT_FALSE(reader(v)->String("uid", got));
    EXPECT_EQ(got, want) << doc;
  }
}

TEST(JsonReaderTest, NumbersInRange) {
  // Each member but d sits at the edge of its type's range or at zero. The variable e starts at 1,
  // so that reading the 0 can be seen.
  Value v = *Parse(
      R"({"a":-9223372036854775808,"b":18446744073709551615,"c":-2147483648,"d":1e3,"e":0})");
  ObjectReader r = *reader(v);
  std::int64_t a = 0;
  std::uint64_t b = 0, e = 1;
  int c = 0;
  double d = 0;
  EXPECT_FALSE(r.Int64("a", a));
  EXPECT_FALSE(r.Uint64("b", b));
  EXPECT_FALSE(r.Int("c", c));
  EXPECT_FALSE(r.Double("d", d));
  EXPECT_FALSE(r.Uint64("e", e));
  EXPECT_EQ(a, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(b, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c, std::numeric_limits<int>::min());
  EXPECT_EQ(d, 1000.0);
  EXPECT_EQ(e, 0u);
  // An exponent is not an integer, as in Go.
  std::int64_t i = 0;
  // The message shows 1000, not the 1e3 of the input, because by then only the parsed
  // floating-point value is left.
  EXPECT_EQ(r.Int64("d", i).Message(),
            "json: cannot unmarshal number 1000 into Go struct field request.d of type int64");
  Value inf = *Parse(R"({"f":1e400})");
  // Parse accepts 1e400 as infinity, so it is the reader that has to refuse it.
  EXPECT_TRUE(reader(inf)->Double("f", d));
}

TEST(JsonReaderTest, NestedRecord) {
  // The inner reader follows the same rules as the outer one: ADDR is found as addr, and its
  // errors carry the inner type's name, "endpoint", instead of "request".
  Value v = *Parse(R"({"ep":{"ADDR":"h:1","port":"x"}})");
  ObjectReader r = *reader(v);
  ObjectReader ep;
  ASSERT_FALSE(r.Object("ep", "core.endpoint", ep));
  std::string addr;
  ASSERT_FALSE(ep.String("addr", addr));
  EXPECT_EQ(addr, "h:1");
  int port = 0;
  EXPECT_EQ(ep.Int("port", port).Message(),
            "json: cannot unmarshal string into Go struct field endpoint.port of type int");
  // An absent object is not an error. The reader stays empty and finds no members, so callers can
  // go on reading from it and keep their defaults.
  ObjectReader absent;
  ASSERT_FALSE(r.Object("nothing", "core.endpoint", absent));
  EXPECT_EQ(absent.Find("addr"), nullptr);
}

TEST(JsonEncodeTest, StringsLikeGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t\\", R"("\b\f\n\r\t\\")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(EncodeString(in), want) << in;
    EXPECT_EQ(Encode(Value(in)), want);
  }
}

TEST(JsonEncodeTest, NumbersLikeGo) {
  // Exponent form begins at 1e21 and below 1e-6, and the exponent has no leading zero, so 1e-7 is
  // not written as 1e-07. Whole numbers have no decimal point, and negative zero keeps its sign.
  const std::pair<double, std::string> floats[] = {
      {1.5, "1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {-0.0, "-0"},
      {-3.25, "-3.25"},
  };
  for (const auto& [in, want] : floats) EXPECT_EQ(Encode(Value(in)), want) << in;
  EXPECT_EQ(Encode(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Encode(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  // JSON has no way to write NaN, so null takes its place.
  EXPECT_EQ(Encode(Value(std::nan(""))), "null");
}

TEST(JsonEncodeTest, DocumentsCompactInOrder) {
  Value record = Value::object();
  record["v"] = 2;
  record["n"] = "a<b";
  // The PutOmitEmpty family leaves out "", 0 and false, so s, up, u and x are missing from the
  // result. A negative number counts as set, which is why fttl stays. Values assigned directly are
  // written whatever they hold, and members come out in the order they were added.
  PutOmitEmpty(record, "s", "");
  PutOmitEmpty(record, "k", "key");
  PutOmitEmptyInt(record, "up", 0);
  PutOmitEmptyInt(record, "fttl", -1);
  PutOmitEmptyUint(record, "u", 0);
  PutOmitEmptyBool(record, "x", false);
  PutOmitEmptyBool(record, "y", true);
  record["l"] = Value::array({1, true, nullptr, Value::object()});
  EXPECT_EQ(Encode(record),
            R"({"v":2,"n":"a\u003cb","k":"key","fttl":-1,"y":true,"l":[1,true,null,{}]})");

  // Names sort by their bytes: B is 0x42, _ is 0x5f, a is 0x61, b is 0x62, and the two-byte
  // character begins with 0xc3. Upper case therefore comes before the underscore and lower case
  // after it.
  Value sorted = SortedObject({{"b", 1}, {"a", 2}, {"B", 3}, {"\xc3\xa9", 4}, {"_", 5}});
  EXPECT_EQ(Encode(sorted), "{\"B\":3,\"_\":5,\"a\":2,\"b\":1,\"\xc3\xa9\":4}");

  // z comes before a in this text and must stay there, since parsing keeps the input's order and
  // only SortedObject sorts.
  const std::string text = R"({"z":[1,2.5,"\u003c"],"a":{"b":null,"c":false}})";
  EXPECT_EQ(Encode(*Parse(text)), text);
}

}  // namespace
}  // namespace mirvak::base::json
