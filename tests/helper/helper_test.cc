#include "helper/helper.h"

#include <gtest/gtest.h>

#include <ostream>
#include <pthread.h>

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "fixtures/small_stack.h"
#include "platform/fake_command_runner.h"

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
        Case{"engine_op_not_yet", "{\"op\":\"start\"}\n",
             "{\"err\":\"unknown op \\\"start\\\"\"}\n"},
        // The op is quoted with escapes, and <, >, & are written as Unicode escapes.
        Case{"op_escaped", "{\"op\":\"a\\n<&>\\u00e9\"}\n",
             "{\"err\":\"unknown op \\\"a\\\\n\\u003c\\u0026\\u003eé\\\"\"}\n"},
        Case{"invalid_json", "{\"op\":\n", "{\"err\":\"unexpected end of JSON input\"}\n"},
        Case{"wrong_type", "{\"op\":true}\n",
             "{\"err\":\"json: cannot unmarshal bool into Go struct field request.op of type "
             "string\"}\n"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(EncodeAnswer, SortsMembersAndEndsInOneNewline) {
  Answer a;
  a["v"] = "x";
  a["err"] = "e";
  a["status"] = base::json::Value::object();
  a["a"] = 1;
  EXPECT_EQ(EncodeAnswer(a), "{\"a\":1,\"err\":\"e\",\"status\":{},\"v\":\"x\"}\n");
  EXPECT_EQ(EncodeAnswer({}), "{}\n");
}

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
