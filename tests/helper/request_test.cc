#include "helper/request.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>

namespace mirvak::helper {
namespace {

TEST(DecodeRequest, ReadsEveryMember) {
  auto r = DecodeRequest(
      R"({"op":"start","uri":"mirvak://x","transports":"udp,tcp","kill":true,)"
      R"("iran_direct":true,"on":true,"note":"slow","kind":"ui","text":"open","app":"1.2",)"
      R"("os":"14.1","model":"Mac14,2","device":"MacBook","replace":"k1","id":-7,)"
      R"("place":"de"})"
      "\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Op, "start");
  EXPECT_EQ(r->URI, "mirvak://x");
  EXPECT_EQ(r->Transports, "udp,tcp");
  EXPECT_TRUE(r->Kill);
  EXPECT_TRUE(r->IranDirect);
  EXPECT_TRUE(r->On);
  EXPECT_EQ(r->Note, "slow");
  EXPECT_EQ(r->Kind, "ui");
  EXPECT_EQ(r->Text, "open");
  EXPECT_EQ(r->App, "1.2");
  EXPECT_EQ(r->OS, "14.1");
  EXPECT_EQ(r->Model, "Mac14,2");
  EXPECT_EQ(r->Device, "MacBook");
  EXPECT_EQ(r->Replace, "k1");
  EXPECT_EQ(r->ID, -7);
  EXPECT_EQ(r->Place, "de");
}

struct Case {
  const char* name;
  const char* line;
  const char* op;        // expected Op when decoding succeeds
  const char* err;       // expected message when it fails (nullptr: success)
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DecodeRequestCases : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeRequestCases, Decodes) {
  const Case& c = GetParam();
  auto r = DecodeRequest(c.line);
  if (c.err) {
    ASSERT_FALSE(r) << "decoded op " << r->Op;
    EXPECT_EQ(r.error().Message(), c.err);
  } else {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Op, c.op);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeRequestCases,
    ::testing::Values(
        Case{"capitals", "{\"OP\":\"status\"}\n", "status", nullptr},
        Case{"mixed_case", "{\"Op\":\"stop\"}", "stop", nullptr},
        // The value is never folded: matching the op is the operation table's business.
        Case{"value_kept", "{\"op\":\"Status\"}", "Status", nullptr},
        Case{"last_of_any_case", "{\"op\":\"a\",\"OP\":\"b\"}", "b", nullptr},
        Case{"last_of_duplicates", "{\"op\":\"a\",\"op\":\"b\"}", "b", nullptr},
        Case{"unknown_members_ignored", "{\"zzz\":[1,{\"a\":null}],\"op\":\"x\"}", "x", nullptr},
        Case{"null_member_keeps_zero", "{\"op\":null}", "", nullptr},
        Case{"null_document", "null", "", nullptr},
        Case{"white_space_around", " \t{\"op\":\"status\"} \r\n", "status", nullptr},
        Case{"empty_object", "{}", "", nullptr},
        Case{"empty_line", "\n", nullptr, "unexpected end of JSON input"},
        Case{"cut_off", "{\"op\":", nullptr, "unexpected end of JSON input"},
        Case{"not_json", "hello\n", nullptr, "invalid character 'h' looking for beginning of value"},
        Case{"two_values", "{}{}", nullptr, "invalid character '{' after top-level value"},
        Case{"array", "[]", nullptr, "json: cannot unmarshal array into Go value of type main.request"},
        Case{"string", "\"op\"", nullptr, "json: cannot unmarshal string into Go value of type main.request"},
        Case{"op_number", "{\"op\":1}", nullptr,
             "json: cannot unmarshal number into Go struct field request.op of type string"},
        Case{"kill_text", "{\"kill\":\"yes\"}", nullptr,
             "json: cannot unmarshal string into Go struct field request.kill of type bool"},
        Case{"id_fraction", "{\"id\":1.5}", nullptr,
             "json: cannot unmarshal number 1.5 into Go struct field request.id of type int64"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace mirvak::helper
