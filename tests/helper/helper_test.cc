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
