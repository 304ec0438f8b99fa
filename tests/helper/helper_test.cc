#include "helper/helper.h"

#include <gtest/gtest.h>

#include <ostream>
#include <pthread.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "fixtures/small_stack.h"
#include "platform/fake_command_runner.h"
#include "telemetry/collector.h"

namespace mirvak::helper {
namespace {

// The status answer of a daemon without a tunnel, byte for byte.
constexpr const char* kOffStatusAnswer =
    "{\"kill\":false,\"status\":{\"state\":\"off\",\"since\":0,\"name\":\"\",\"paths\":null,"
    "\"up\":0,\"down\":0},\"v\":\"0.7.0\"}\n";

class HelperTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::FakeCommandRunner> runner =
      std::make_shared<platform::FakeCommandRunner>();
  Helper helper{
      HelperDeps{"/nonexistent", std::make_shared<platform::NetworksetupDns>(runner), {}}};
};

struct Case {
  const char* name;
  const char* line;
  const char* answer;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AnswerLineCases : public HelperTest, public ::testing::WithParamInterface<Case> {};

TEST_P(AnswerLineCases, Answers) {
  const Case& c = GetParam();
  EXPECT_EQ(AnswerLine(helper, c.line), c.answer);
  // Neither status nor stop nor a refused line touches the machine.
  EXPECT_TRUE(runner->Calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, AnswerLineCases,
    ::testing::Values(
        Case{"status", "{\"op\":\"status\"}\n", kOffStatusAnswer},
        Case{"status_capital_member", "{\"OP\":\"status\"}\n", kOffStatusAnswer},
        Case{"status_extra_members", "{\"op\":\"status\",\"kill\":true,\"x\":1}\n",
             kOffStatusAnswer},
        Case{"stop_without_tunnel", "{\"op\":\"stop\"}\n", "{}\n"},
        Case{"op_case_matters", "{\"op\":\"Status\"}\n",
             "{\"err\":\"unknown op \\\"Status\\\"\"}\n"},
        Case{"no_op", "{}\n", "{\"err\":\"unknown op \\\"\\\"\"}\n"},
        Case{"null_line", "null\n", "{\"err\":\"unknown op \\\"\\\"\"}\n"},
        // Without a tunnel: a start that cannot parse its config, the server requests, and
        // the operations that need nothing.
        Case{"start_without_config", "{\"op\":\"start\"}\n", "{\"err\":\"not a mirvak:// config\"}\n"},
        Case{"places_not_connected", "{\"op\":\"places\"}\n", "{\"err\":\"not connected\"}\n"},
        Case{"account_not_connected", "{\"op\":\"account\"}\n", "{\"err\":\"not connected\"}\n"},
        Case{"emergency_not_connected", "{\"op\":\"emergency\"}\n", "{\"err\":\"not connected\"}\n"},
        Case{"referrals_not_connected", "{\"op\":\"referrals\"}\n", "{\"err\":\"not connected\"}\n"},
        Case{"claim_not_connected", "{\"op\":\"claim\",\"id\":3}\n", "{\"err\":\"not connected\"}\n"},
        Case{"latest_not_connected", "{\"op\":\"latest\",\"app\":\"1.0\"}\n", "{\"err\":\"not connected\"}\n"},
        Case{"set_place_without_tunnel", "{\"op\":\"set_place\",\"place\":\"de\"}\n", "{}\n"},
        Case{"report_without_collector", "{\"op\":\"report\",\"note\":\"slow\"}\n", "{}\n"},
        Case{"id_without_collector", "{\"op\":\"id\"}\n", "{}\n"},
        Case{"logging_without_collector", "{\"op\":\"logging\",\"on\":true}\n", "{}\n"},
        Case{"update_bad_config", "{\"op\":\"update\",\"uri\":\"x\"}\n", "{\"err\":\"not a mirvak:// config\"}\n"},
        // The op is quoted with escapes, and <, >, & are written as Unicode escapes.
        Case{"op_escaped", "{\"op\":\"a\\n<&>\\u00e9\"}\n",
             "{\"err\":\"unknown op \\\"a\\\\n\\u003c\\u0026\\u003eé\\\"\"}\n"},
        Case{"invalid_json", "{\"op\":\n", "{\"err\":\"unexpected end of JSON input\"}\n"},
        Case{"wrong_type", "{\"op\":true}\n",
             "{\"err\":\"json: cannot unmarshal bool into Go struct field request.op of type "
             "string\"}\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The telemetry operations go to the collector: logging on, an event, the install ID and a
// new one, the device description; nothing of the machine is touched.
TEST(HelperTelemetry, OperationsReachTheCollector) {
  char tmpl[] = "/tmp/mvhelper-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  base::Bytes pub(32, 9);
  auto logs = telemetry::Collector::Open(dir, pub);
  ASSERT_TRUE(logs.ok()) << logs.error().Message();
  auto runner = std::make_shared<platform::FakeCommandRunner>();
  HelperDeps deps{dir, std::make_shared<platform::NetworksetupDns>(runner), {}};
  deps.logs = logs->get();
  Helper helper(std::move(deps));
  EXPECT_EQ(AnswerLine(helper, "{\"op\":\"logging\",\"on\":true}\n"), "{}\n");
  EXPECT_TRUE((*logs)->Enabled());
  EXPECT_EQ(AnswerLine(helper, "{\"op\":\"event\",\"kind\":\"ui_open\",\"text\":\"x\"}\n"), "{}\n");
  EXPECT_EQ(AnswerLine(helper, "{\"op\":\"info\",\"app\":\"1.4\",\"os\":\"14.2\",\"model\":\"m\"}\n"), "{}\n");
  auto id = base::json::Parse(AnswerLine(helper, "{\"op\":\"id\"}\n"));
  ASSERT_TRUE(id.ok());
  const std::string first = (*id)["id"].get<std::string>();
  EXPECT_EQ(first, (*logs)->InstallID());
  auto reset = base::json::Parse(AnswerLine(helper, "{\"op\":\"reset_id\"}\n"));
  ASSERT_TRUE(reset.ok());
  EXPECT_NE((*reset)["id"].get<std::string>(), first);
  EXPECT_EQ(AnswerLine(helper, "{\"op\":\"logging\",\"on\":false}\n"), "{}\n");
  EXPECT_FALSE((*logs)->Enabled());
  EXPECT_TRUE(runner->Calls().empty());
  std::filesystem::remove_all(dir);
}

TEST(EncodeAnswer, SortsMembersAndEndsInOneNewline) {
  Answer a;
  a["v"] = "x";
  a["err"] = "e";
  a["status"] = base::json::Value::object();
  a["a"] = 1;
  EXPECT_EQ(EncodeAnswer(a), "{\"a\":1,\"err\":\"e\",\"status\":{},\"v\":\"x\"}\n");
  EXPECT_EQ(EncodeAnswer({}), "{}\n");
}

// Raw members (the server's answers) sort in among the others.
TEST(EncodeAnswer, RawMembersSortInAmongTheOthers) {
  Answer a;
  a["v"] = "x";
  a.raw["places"] = "[1.50,{\"b\":1,\"a\":2}]";
  a.raw["account"] = "{}";
  EXPECT_EQ(EncodeAnswer(a), "{\"account\":{},\"places\":[1.50,{\"b\":1,\"a\":2}],\"v\":\"x\"}\n");
}

struct CompactCase {
  const char* name;
  const char* in;
  const char* out;  // nullptr: not valid JSON
};

class CompactJSONCases : public ::testing::TestWithParam<CompactCase> {};

TEST_P(CompactJSONCases, Compacts) {
  const CompactCase& c = GetParam();
  std::optional<std::string> got = CompactJSON(c.in);
  if (c.out == nullptr) {
    EXPECT_FALSE(got) << *got;
  } else {
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.out);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CompactJSONCases,
    ::testing::Values(
        CompactCase{"blanks_between_tokens", " {\n\t\"a\" : [ 1 , 2 ] }\r\n", "{\"a\":[1,2]}"},
        CompactCase{"blanks_and_escapes_in_strings_kept", "[\" a \\\" b \\\\\", \"\\u00e9\"]",
                    "[\" a \\\" b \\\\\",\"\\u00e9\"]"},
        CompactCase{"order_and_number_forms_kept", "{\"z\":1.50,\"a\":1e2,\"m\":-0}",
                    "{\"z\":1.50,\"a\":1e2,\"m\":-0}"},
        CompactCase{"html_characters_escaped", "\"<a href='x'>&</a>\"",
                    "\"\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e\""},
        CompactCase{"line_separators_escaped", "\"a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\"", "\"a\\u2028b\\u2029c\""},
        CompactCase{"other_utf8_kept", "\"\xc3\xa9\xe2\x80\x99\"", "\"\xc3\xa9\xe2\x80\x99\""},
        CompactCase{"scalar", " null ", "null"},
        CompactCase{"empty", "", nullptr}, CompactCase{"blanks_only", "  \n", nullptr},
        CompactCase{"cut", "{\"a\":", nullptr}, CompactCase{"two_values", "{} {}", nullptr},
        CompactCase{"not_json", "nope", nullptr}),
    [](const ::testing::TestParamInfo<CompactCase>& i) { return std::string(i.param.name); });

// A request line nested as deep as the decoder allows, with members after the deep one, and
// an answer member holding such a value, are handled on an operation thread's small stack.
TEST_F(HelperTest, DeeplyNestedLinesOnAnOperationThread) {
  const std::string deep = std::string(9998, '[') + std::string(9998, ']');
  const std::string line = "{\"x\":[" + deep + "],\"op\":\"status\",\"kill\":true}\n";
  std::string answer, encoded;
  ASSERT_TRUE(test_support::onStackOf(512 * 1024, [&] {
    answer = AnswerLine(helper, line);
    auto v = base::json::Parse(deep);
    Answer a;
    if (v) a["places"] = std::move(*v);
    a["v"] = "x";
    encoded = EncodeAnswer(a);
  }));
  EXPECT_EQ(answer, kOffStatusAnswer);
  EXPECT_EQ(encoded, "{\"places\":" + deep + ",\"v\":\"x\"}\n");
  // One level more is refused with the decoder's message.
  EXPECT_EQ(AnswerLine(helper, "{\"x\":[[" + deep + "]]}\n"),
            "{\"err\":\"invalid character '[' exceeded max depth\"}\n");
}

}  // namespace
}  // namespace mirvak::helper
