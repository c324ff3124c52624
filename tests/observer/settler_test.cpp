#include "observer/settler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace lumetra;
using namespace std::chrono_literals;

namespace {

Focus F(std::string app, std::string title = "", std::string document = "", std::string bundle = "") {
  Focus f;
  f.app = std::move(app);
  f.bundleId = bundle.empty() ? "id." + f.app : std::move(bundle);
  f.title = std::move(title);
  f.document = std::move(document);
  return f;
}

struct Emission {
  std::size_t atProbe;      // the probe on which it settled
  std::size_t stampedWith;  // the probe whose time it carries
  std::string app, title, document;
};

struct SettleCase {
  const char* name;
  std::vector<Focus> probes;
  std::vector<Emission> want;
};

const SysTime kStart = SysTime{} + std::chrono::hours(24 * 365 * 50);
SysTime probeTime(std::size_t i) { return kStart + i * 1s; }

class Settling : public testing::TestWithParam<SettleCase> {};

TEST_P(Settling, EmitsOnTheSecondProbeInARowStampedWithTheFirst) {
  const SettleCase& c = GetParam();
  observer::Settler s;
  std::vector<std::pair<std::size_t, Focus>> got;
  for (std::size_t i = 0; i < c.probes.size(); ++i) {
    Focus probe = c.probes[i];
    probe.at = kStart - 99s;  // a probe's own time is ignored
    if (auto settled = s.see(probeTime(i), probe)) got.emplace_back(i, *settled);
  }
  ASSERT_EQ(got.size(), c.want.size()) << c.name;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const auto& [i, f] = got[k];
    const Emission& w = c.want[k];
    EXPECT_EQ(i, w.atProbe) << c.name << " emission " << k;
    EXPECT_EQ(f.at, probeTime(w.stampedWith)) << c.name << " emission " << k;
    EXPECT_EQ(f.app, w.app) << c.name;
    EXPECT_EQ(f.title, w.title) << c.name;
    EXPECT_EQ(f.document, w.document) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Settling,
    testing::Values(
        SettleCase{"same app for ten probes", std::vector<Focus>(10, F("A")), {{1, 0, "A", "", ""}}},
        SettleCase{"a glance at B between A and A",
                   {F("A"), F("A"), F("B"), F("A"), F("A")},
                   {{1, 0, "A", "", ""}}},
        // B's pending state was dropped by the return to A: B starts afresh on probe 4.
        SettleCase{"B after a glance starts afresh",
                   {F("A"), F("A"), F("B"), F("A"), F("B"), F("B")},
                   {{1, 0, "A", "", ""}, {5, 4, "B", "", ""}}},
        SettleCase{"A, B once, then C twice",
                   {F("A"), F("A"), F("B"), F("C"), F("C")},
                   {{1, 0, "A", "", ""}, {4, 3, "C", "", ""}}},
        SettleCase{"the first focus flickers",
                   {F("A"), F("B"), F("B"), F("B")},
                   {{2, 1, "B", "", ""}}},
        SettleCase{"the title changes",
                   {F("A", "one"), F("A", "one"), F("A", "two"), F("A", "two"), F("A", "two")},
                   {{1, 0, "A", "one", ""}, {3, 2, "A", "two", ""}}},
        SettleCase{"only the document changes",
                   {F("A", "t", "a.txt"), F("A", "t", "a.txt"), F("A", "t", "b.txt"), F("A", "t", "b.txt")},
                   {{1, 0, "A", "t", "a.txt"}, {3, 2, "A", "t", "b.txt"}}},
        SettleCase{"only the bundle id changes",
                   {F("A", "", "", "x"), F("A", "", "", "x"), F("A", "", "", "y"), F("A", "", "", "y")},
                   {{1, 0, "A", "", ""}, {3, 2, "A", "", ""}}},
        SettleCase{"back and forth every probe never settles again",
                   {F("A"), F("A"), F("B"), F("C"), F("B"), F("C"), F("B")},
                   {{1, 0, "A", "", ""}}},
        SettleCase{"a title that differs by one byte",
                   {F("A", "caf\xC3\xA9"), F("A", "cafe\xCC\x81"), F("A", "cafe\xCC\x81")},
                   {{2, 1, "A", "cafe\xCC\x81", ""}}}),
    [](const testing::TestParamInfo<SettleCase>& info) {
      std::string n = info.param.name;
      for (char& ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(Same, ComparesAllButTheTime) {
  Focus a = F("A", "t", "d");
  Focus b = a;
  b.at = kStart;
  EXPECT_TRUE(a.same(b));
  for (auto change : {+[](Focus& f) { f.app += "x"; }, +[](Focus& f) { f.bundleId += "x"; },
                      +[](Focus& f) { f.title += "x"; }, +[](Focus& f) { f.document += "x"; }}) {
    Focus c = a;
    change(c);
    EXPECT_FALSE(a.same(c));
  }
}

}  // namespace
