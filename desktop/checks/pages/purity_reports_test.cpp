/*
 * Feeds literal answer bodies and page fragments to the two readers, then hands ready-made
 * outcomes to `parse_purity_reports` and compares the items and the `purity` object it builds. The
 * reader tests settle what counts as a usable answer; the report tests start from outcomes made by
 * the helpers below, so they do not depend on the parsing. `items` is read by position: 0 is
 * purity, 1 is nature and 2 is blacklist. Expected texts are compared word for word, so a change
 * of wording or punctuation in the reports has to be made here too.
 */
#include "desktop/checks/pages/purity_reports.h"

#include <gtest/gtest.h>

#include <string>

#include "common/json/reader.h"

namespace tarvel::checks {
namespace {


// An argument left out stays `nullopt`, which stands for a fact the answer did not give; that is
// different from `false`, and the report tests rely on the difference.
PurityAnswer purity_answer(std::optional<std::uint32_t> score, std::optional<bool> residential = std::nullopt,
                           std::optional<bool> broadcast = std::nullopt) {
  return PurityAnswer{"203.0.113.7", score, residential, broadcast};
}

FraudScoreAnswer fraud_answer(std::uint32_t score, std::string risk,
                              std::vector<std::pair<std::string, bool>> flags = {},
                              std::vector<std::pair<std::string, bool>> blacklists = {}) {
  // The aggregate takes blacklists before flags, while this helper's parameters put flags first.
  // Both have the same type, so swapping them here would still compile and only show up as wrong
  // reports.
  return FraudScoreAnswer{std::move(risk), std::move(blacklists), std::move(flags), score};
}

// The bare `unexpected` converts to either outcome type, so one helper serves the failures of both
// sources.
std::unexpected<std::string> failed(const char* text) { return std::unexpected(std::string(text)); }

// An answer is accepted as long as one of the three facts can be read: 35.0 is no valid score, yet
// with `isBroadcast` beside it the body passes with the score unset. A score may be an integer or
// a string of digits, with a leading plus but no space, from 0 to 100. The string
// 18446744073709551616 is 2^64, one more than 64 bits hold, and must be refused, not wrapped to 0.
// A wrongly typed `ip` merely becomes empty.
TEST(PurityAnswer, ReadsScoreResidentialAndBroadcast) {
  struct Case {
    std::string body;
    std::optional<std::uint32_t> score;
    std::optional<bool> residential;
    std::optional<bool> broadcast;
    std::string ip;
    // Defaults to true so that only the refused rows need to spell it out.
    bool accepted = true;
  } cases[] = {
      {R"({"fraudScore":"35","isResidential":true,"isBroadcast":false,"ip":"203.0.113.7"})", 35, true, false,
       "203.0.113.7"},
      {R"( {"fraudScore":0} )", 0, {}, {}, ""},
      {R"({"fraudScore":100,"ip":7})", 100, {}, {}, ""},
      {R"({"fraudScore":"+12"})", 12, {}, {}, ""},
      {R"({"fraudScore":150})", {}, {}, {}, "", false},
      {R"({"fraudScore":"150"})", {}, {}, {}, "", false},
      {R"({"fraudScore":35.0})", {}, {}, {}, "", false},
      {R"({"fraudScore":-1})", {}, {}, {}, "", false},
      {R"({"fraudScore":" 35"})", {}, {}, {}, "", false},
      {R"({"fraudScore":"18446744073709551616"})", {}, {}, {}, "", false},
      {R"({"fraudScore":35.0,"isBroadcast":true})", {}, {}, true, ""},
      {R"({"isResidential":"yes"})", {}, {}, {}, "", false},
      {R"({"isResidential":false})", {}, false, {}, ""},
      {R"([{"fraudScore":1}])", {}, {}, {}, "", false},
      {"not json", {}, {}, {}, "", false},
      {"\xef\xbb\xbf{\"fraudScore\":1}", {}, {}, {}, "", false},
  };
  for (const Case& c : cases) {
    PurityOutcome read = read_purity_answer(c.body);
    // Asserted, not merely expected, because the lines below read the value or the error and need
    // to know which one is there.
    ASSERT_EQ(read.has_value(), c.accepted) << c.body;
    if (!c.accepted) {
      EXPECT_EQ(read.error(), "回答无法识别");
      continue;
    }
    EXPECT_EQ(read->score, c.score) << c.body;
    EXPECT_EQ(read->residential, c.residential) << c.body;
    EXPECT_EQ(read->broadcast, c.broadcast) << c.body;
    EXPECT_EQ(read->ip, c.ip) << c.body;
  }
}

// The lookup scans raw text and does not parse JSON, so it finds a member in the middle of other
// text. It wants the name in exact case with the colon and the opening quote directly after it: a
// space after the colon gives no value. An unterminated string gives none either, while an empty
// one gives an empty value.
TEST(JsonStringField, FirstExactMemberTrimmed) {
  struct Case {
    // In the row with byte escapes, the literal is split before the 7 because a hex escape would
    // otherwise take that digit as its own. Those bytes are an ideographic space and a no-break
    // space, so trimming has to cover more than ASCII.
    std::string text;
    std::optional<std::string> value;
  } cases[] = {
      {R"(x "score":" 12 " "score":"13")", "12"},
      {R"("score": "12")", std::nullopt},
      {R"("Score":"12")", std::nullopt},
      {R"("score":"12)", std::nullopt},
      {R"("score":"")", ""},
      {"\"score\":\"\xe3\x80\x80" "7\xc2\xa0\"", "7"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(json_string_field(c.text, "score"), c.value) << c.text;
}

// Covers the embedded script values together with the table rows first, then the score lookup by
// itself.
TEST(FraudScorePage, ScoreRiskAndRows) {
  // Rows that must count carry attributes, line breaks, nested tags and mixed-case answers. Rows
  // that must leave no trace have a different tag name, a missing cell or an empty header. Firehol
  // appears twice, no and then Yes, and the first one has to win.
  const std::string rows =
      "<table><tr><th colspan=\"2\">Blacklists</th><td>Spamhaus row hidden</td></tr>"
      "<tr><th>Spamhaus</th><td>Yes</td></tr>"
      "<tr>\n<th class=\"x\">Firehol</th>\n<td><div>no</div></td></tr>"
      "<tr><th>Firehol</th><td>Yes</td></tr>"
      "<tr><th>Anonymizing VPN</th><td>YES</td></tr>"
      "<tr><th>Server</th><td>No</td></tr>"
      "<trx><th>Tor Exit Node</th><td>Yes</td></trx>"
      "<tr\f><th>Public Proxy</th><td>Yes</td></tr>"
      "<tr><th>IPsum</th></tr>"
      "<tr><th></th><td>Yes</td></tr></table>";
  auto read = read_fraud_score_page(R"(<script>var d = {"score":"12","risk":"Low"};</script>)" + rows);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->score, 12u);
  // The page says "Low"; the word is lowered on reading.
  EXPECT_EQ(read->risk, "low");
  // Spamhaus comes first on the page but second here, so the result does not follow page order.
  EXPECT_EQ(read->blacklists, (std::vector<std::pair<std::string, bool>>{{"Firehol", false}, {"Spamhaus", true}}));
  // Flags are stored under their display names: "Anonymizing VPN" turns into "VPN" and "Server"
  // into its Chinese label.
  EXPECT_EQ(read->flags, (std::vector<std::pair<std::string, bool>>{{"VPN", true}, {"服务器", false}}));

  // The quoted `score` member is tried before the visible "Fraud Score:" text. A member that reads
  // as a number but exceeds 100 ends the search, so 150 gives nothing despite the 40 behind it.
  // One that is no number, or does not fit 32 bits such as 4294967296 (2^32), falls through to the
  // text and yields 40.
  struct Case {
    std::string page;
    std::optional<std::uint32_t> score;
  } cases[] = {
      {R"("score":"150" Fraud Score: 40)", std::nullopt},
      {R"("score":"high" Fraud Score: 40)", 40},
      {R"("score":"4294967296" Fraud Score: 40)", 40},
      {R"("score":"+7")", 7},
      {"Fraud Score:\xe3\x80\x80\n 55 of 100", 55},
      {"Fraud Score: 101", std::nullopt},
      {"Fraud Score: x", std::nullopt},
      {"Fraud Score: 99999999999", std::nullopt},
      {"fraud score: 5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto outcome = read_fraud_score_page(c.page);
    ASSERT_EQ(outcome.has_value(), c.score.has_value()) << c.page;
    if (c.score) {
      EXPECT_EQ(outcome->score, *c.score) << c.page;
      EXPECT_EQ(outcome->risk, "");
      EXPECT_TRUE(outcome->flags.empty());
    } else {
      // A page without a usable score gets this one message whatever the reason, be it empty, out
      // of range or not a number.
      EXPECT_EQ(outcome.error(), "没有给出风险分，可能已达每日查询上限");
    }
  }
}

// Scamalytics supplies the headline score when it has one, and IPPure steps in otherwise. A known
// risk word outranks the number: 60 with "medium" is a warning, while 60 without a word is bad.
// Without a known word the bands decide: 25 is ok, 26 warns and 51 is bad. The other source is
// appended to the detail as a score or a failure, and left out if it answered without a score.
TEST(PurityReports, PurityItem) {
  struct Case {
    const char* name;
    FraudScoreOutcome fraud;
    PurityOutcome purity;
    std::string value;
    std::string verdict;
    std::string detail;
  } cases[] = {
      {"Scamalytics with a risk word", fraud_answer(60, "medium"), purity_answer(10), "60/100 · 中风险", "warn",
       "Scamalytics 欺诈风险分 60/100（中风险）；IPPure 10"},
      {"Scamalytics without a risk word", fraud_answer(60, ""), purity_answer(10), "60/100", "bad",
       "Scamalytics 欺诈风险分 60/100；IPPure 10"},
      {"an unknown risk word takes the band", fraud_answer(26, "moderate"), purity_answer(std::nullopt, true), "26/100",
       "warn", "Scamalytics 欺诈风险分 26/100"},
      {"very high", fraud_answer(20, "very high"), failed("超时"), "20/100 · 极高风险", "bad",
       "Scamalytics 欺诈风险分 20/100（极高风险）；IPPure 未返回：超时"},
      {"IPPure when Scamalytics failed", failed("HTTP 429"), purity_answer(10), "10/100", "ok",
       "IPPure 欺诈风险分 10/100；Scamalytics 未返回：HTTP 429"},
      {"no score, both failed", failed("超时"), failed("连接失败"), "", "unknown", "超时；连接失败"},
      {"no score, purity without one", failed("不知道出口 IP，未查询"), purity_answer(std::nullopt, false), "", "unknown",
       "不知道出口 IP，未查询"},
      {"band edges", fraud_answer(25, ""), purity_answer(std::nullopt, true), "25/100", "ok", "Scamalytics 欺诈风险分 25/100"},
      {"band edges 51", failed("x"), purity_answer(51), "51/100", "bad", "IPPure 欺诈风险分 51/100；Scamalytics 未返回：x"},
  };
  for (const Case& c : cases) {
    PurityReports reports = parse_purity_reports(c.fraud, c.purity);
    // The tests index up to position 2, so the count is asserted before the first access.
    ASSERT_EQ(reports.items.size(), 3u);
    EXPECT_EQ(reports.items[0], json::Value(json::Object{{"key", "purity"},
                                                         {"label", "IP 纯净度"},
                                                         {"value", c.value},
                                                         {"verdict", c.verdict},
                                                         {"detail", c.detail}}))
        << c.name;
  }
}

// The value joins broadcast or native, then residential or not, then the raised flags; a flag that
// is false is not named. Flags that were read and are all false give "ok" with an empty value,
// whereas no flags at all and no facts from IPPure give "unknown". A failure of either source is
// not mentioned in this item.
TEST(PurityReports, NatureItem) {
  struct Case {
    const char* name;
    FraudScoreOutcome fraud;
    PurityOutcome purity;
    std::string value;
    std::string verdict;
    std::string detail;
  } cases[] = {
      {"broadcast, residential and VPN", fraud_answer(5, "low", {{"VPN", true}, {"服务器", false}}),
       purity_answer(std::nullopt, true, true), "广播 · 住宅 · VPN", "bad",
       "IPPure：广播 IP（注册地与使用地不同），住宅；Scamalytics 标记为VPN"},
      {"native, not residential", failed("超时"), purity_answer(3, false, false), "原生 · 非住宅", "warn",
       "IPPure：原生 IP，非住宅"},
      {"purity failed, markers all No", fraud_answer(5, "", {{"VPN", false}, {"Tor", false}}), failed("连接失败"), "", "ok",
       "Scamalytics：没有 VPN、Tor、代理或服务器标记"},
      {"server and robot warn", fraud_answer(5, "", {{"服务器", true}, {"爬虫", true}}), purity_answer(1, true, false),
       "原生 · 住宅 · 服务器 · 爬虫", "warn", "IPPure：原生 IP，住宅；Scamalytics 标记为服务器、爬虫"},
      {"nothing known", fraud_answer(5, ""), purity_answer(9), "", "unknown", "检测站没有给出 IP 性质"},
      {"both failed", failed("超时"), failed("超时"), "", "unknown", "检测站没有给出 IP 性质"},
  };
  for (const Case& c : cases) {
    PurityReports reports = parse_purity_reports(c.fraud, c.purity);
    EXPECT_EQ(reports.items[1], json::Value(json::Object{{"key", "nature"},
                                                         {"label", "IP 性质"},
                                                         {"value", c.value},
                                                         {"verdict", c.verdict},
                                                         {"detail", c.detail}}))
        << c.name;
  }
}

// The value is the number of listing blacklists over the number read, so one hit among three rows
// reads "1/3", and a single hit is enough for "bad". No rows means "unknown", never "0/0".
TEST(PurityReports, BlacklistItem) {
  struct Case {
    const char* name;
    FraudScoreOutcome fraud;
    std::string value;
    std::string verdict;
    std::string detail;
  } cases[] = {
      {"failure", failed("HTTP 429"), "", "unknown", "Scamalytics 未返回：HTTP 429"},
      {"no rows", fraud_answer(1, ""), "", "unknown", "Scamalytics 没有给出黑名单结果"},
      {"one of three listed", fraud_answer(1, "", {}, {{"Firehol", false}, {"IPsum", false}, {"Spamhaus", true}}), "1/3",
       "bad", "被 Spamhaus 收录"},
      {"two listed", fraud_answer(1, "", {}, {{"Firehol", true}, {"Spamhaus", true}}), "2/2", "bad",
       "被 Firehol、Spamhaus 收录"},
      {"none of three listed", fraud_answer(1, "", {}, {{"Firehol", false}, {"IPsum", false}, {"Spamhaus", false}}),
       "0/3", "ok", "Firehol、IP2ProxyLite、IPsum、Spamhaus、X4Bnet Spambot 均未收录"},
  };
  for (const Case& c : cases) {
    // The IPPure answer is the same in each case because the blacklist result rests on the
    // Scamalytics page.
    PurityReports reports = parse_purity_reports(c.fraud, purity_answer(1));
    EXPECT_EQ(reports.items[2], json::Value(json::Object{{"key", "blacklist"},
                                                         {"label", "黑名单"},
                                                         {"value", c.value},
                                                         {"verdict", c.verdict},
                                                         {"detail", c.detail}}))
        << c.name;
  }
}

// The object keeps unknown apart from negative: a fact that was not given is null, not false.
// `flags` and `blacklists` are objects when the page was read and null when it failed, while
// `source` and `risk` fall back to empty strings. `score` repeats the score of the source that was
// chosen, 60 in the first case and 10 in the second.
TEST(PurityReports, PurityObject) {
  PurityReports with_page = parse_purity_reports(
      fraud_answer(60, "medium", {{"VPN", true}, {"服务器", false}}, {{"Spamhaus", false}}), purity_answer(10, true));
  EXPECT_EQ(with_page.purity, *json::parse_json_text(
                                  R"({"score":60,"source":"Scamalytics","risk":"medium","scamalytics_score":60,)"
                                  R"("ippure_score":10,"residential":true,"broadcast":null,)"
                                  R"("flags":{"VPN":true,"服务器":false},"blacklists":{"Spamhaus":false}})"));
  PurityReports without_page = parse_purity_reports(failed("HTTP 429"), purity_answer(10, std::nullopt, false));
  EXPECT_EQ(without_page.purity, *json::parse_json_text(
                                     R"({"score":10,"source":"IPPure","risk":"","scamalytics_score":null,)"
                                     R"("ippure_score":10,"residential":null,"broadcast":false,"flags":null,"blacklists":null})"));
  PurityReports nothing = parse_purity_reports(failed("超时"), failed("超时"));
  EXPECT_EQ(nothing.purity, *json::parse_json_text(
                                R"({"score":null,"source":"","risk":"","scamalytics_score":null,"ippure_score":null,)"
                                R"("residential":null,"broadcast":null,"flags":null,"blacklists":null})"));
}

}  // namespace
}  // namespace tarvel::checks
