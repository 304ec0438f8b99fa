#include "server/answers.h"

#include <gtest/gtest.h>

namespace mirvak::server {
namespace {

TEST(AnswersTest, AnswersByNameAndBody) {
  base::Result<Answers> a = ParseAnswers(R"({
    "account": "{\"plan\":\"pro\"}",
    "place": [{"name":"fra"},{"name":"ams"}],
    "place_choice": "chosen",
    "version": "1.2.3",
    "register": "TOKENTEXT\n"
  })");
  ASSERT_TRUE(a) << a.error().Message();
  struct Case {
    const char* name;
    const char* body;
    bool reset;
    std::uint64_t code;
    const char* answer;
  };
  const Case cases[] = {
      {"account", "", false, 0, "{\"plan\":\"pro\"}"},
      {"place", "", false, 0, R"([{"name":"fra"},{"name":"ams"}])"},
      {"place", "ams", false, 0, "chosen"},
      {"version", "1.0", false, 0, "1.2.3"},
      {"register", "sub:secret", false, 0, "TOKENTEXT\n"},
      {"referrals", "", true, kResetUnknownRequest, ""},
      {"nonsense", "", true, kResetUnknownRequest, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestOutcome o = Answer(*a, c.name, c.body);
    EXPECT_EQ(o.reset, c.reset);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.answer, c.answer);
  }
}

TEST(AnswersTest, RefusalCodes) {
  base::Result<Answers> a =
      ParseAnswers(R"({"register": "T", "register_code": 5, "emergency_code": 8})");
  ASSERT_TRUE(a) << a.error().Message();
  RequestOutcome reg = Answer(*a, "register", "x");
  EXPECT_TRUE(reg.reset);
  EXPECT_EQ(reg.code, 5u);
  RequestOutcome em = Answer(*a, "emergency", "");
  EXPECT_TRUE(em.reset);
  EXPECT_EQ(em.code, 8u);
  // A place choice without a configured answer still succeeds, with the object the client
  // reads (the chosen place as current and home), its name escaped.
  EXPECT_EQ(Answer(*a, "place", "fra").answer, R"({"Current":"fra","Home":"fra"})");
  EXPECT_EQ(Answer(*a, "place", "a\"b").answer, R"({"Current":"a\"b","Home":"a\"b"})");
}

TEST(AnswersTest, HomePlace) {
  // With a home place the choice answer names it, so a client away from home can tell.
  base::Result<Answers> a = ParseAnswers(R"({"home": "ir", "place": ["ir","de"]})");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Answer(*a, "place", "de").answer, R"({"Current":"de","Home":"ir"})");
  EXPECT_EQ(Answer(*a, "place", "ir").answer, R"({"Current":"ir","Home":"ir"})");
  EXPECT_EQ(Answer(*a, "place", "").answer, R"(["ir","de"])");
  // "home" is a setting, not a request name.
  EXPECT_TRUE(Answer(*a, "home", "").reset);
  base::Result<Answers> bad = ParseAnswers(R"({"home": 1})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "home must be a string");
}

TEST(AnswersTest, RejectsBadFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"[1,2]", "want a JSON object"},
      {R"({"register_code": 3})", "register_code must be an integer from 5 to 9"},
      {R"({"emergency_code": "8"})", "emergency_code must be an integer from 5 to 9"},
      {"{", "unexpected end of JSON input"},
  };
  for (const auto& [text, want] : cases) {
    base::Result<Answers> a = ParseAnswers(text);
    ASSERT_FALSE(a) << text;
    EXPECT_EQ(a.error().Message(), want);
  }
  base::Result<Answers> missing = LoadAnswers("/nonexistent/answers.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "answers /nonexistent/answers.json: cannot read: open /nonexistent/answers.json: no such file or directory");
}

}  // namespace
}  // namespace mirvak::server
