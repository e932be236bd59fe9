/*
 * Checks two built-in TOML tables, USB device rows and one-byte command ids, plus the holder that
 * builds a value on first use. Parser tests feed small texts to the parse functions and compare
 * either the filled records or the exact error text. Tests of the built-in data pin its layout,
 * row counts and uniqueness, so editing a table means updating the numbers here too. The last
 * tests run the holder from several threads and with a failing builder, counting how often the
 * builder runs.
 */
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "zq_usb_detect/built_once.hpp"
#include "zq_usb_detect/cmd_list.hpp"
#include "zq_usb_detect/support_config.hpp"

using namespace zq_usb_detect;
using zq_dev_api::CMDList;

namespace {

// Pastes each argument between brackets, so an empty argument gives an empty array and all three
// keys are present. A case for a missing top-level key has to write its text by hand.
std::string table(const std::string& support, const std::string& boot = "",
                  const std::string& vender = "") {
  return "support = [" + support + "]\nboot = [" + boot + "]\nvender = [" + vender + "]\n";
}

// A valid row that lets a case reach an error in a later row or array. The mixed-case hex also
// checks number reading: 0x1A2b must equal 0x1A2B.
const std::string kRow =
    "{ vid = 0x1A2b, pid = 0x0002, usage = 2, usage_page = 0xFFFF, interface_number = 2 }";

TEST(SupportTable, FillsRowsByKeyWithOptionalFieldsAbsentOrPresent) {
  auto t = parse_support_dev_list(table(
      kRow +
          ",\n { vid = 1, pid = 2, usage = 0x202, usage_page = 0xff55, interface_number = -1, dongle_common = true },\n",
      "",
      "{ usage = 1, usage_page = 0xffff, interface_number = 1 },\n"
      "{ vid = 0x1A2B, pid = 9, usage = 1, usage_page = 0xfffe, interface_number = 1, extra = \"x\" },"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_EQ(t->support.size(), 2u);
  EXPECT_EQ(t->support[0],
            (SupportDev{0x1A2B, 2, 2, 65535, 2, std::nullopt, std::nullopt, std::nullopt}));
  // Here dongle_common is present and true while report_id and ble stay nullopt, so an absent flag
  // is distinct from false.
  EXPECT_EQ(t->support[1], (SupportDev{1, 2, 0x202, 0xFF55, -1, std::nullopt, true, std::nullopt}));
  EXPECT_TRUE(t->boot.empty());
  // The second vender row's vid/pid are no fields of it: dropped.
  EXPECT_EQ(t->vender, (std::vector<SupportVender>{{1, 0xFFFF, 1}, {1, 0xFFFE, 1}}));
}

// Position decides the field: 7 lands in report_id, true in dongle_common and false in ble. The
// ninth element is past the last field and is dropped, whereas a row that is too short is an
// error.
TEST(SupportTable, ArrayRowsFillByPositionAndEveryFieldBecomesPresent) {
  auto t = parse_support_dev_list(
      table("[1, 2, 3, 0xFfFf, -1, 7, true, false, \"ignored\"]", "", "[1, 2, 3]"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->support.at(0), (SupportDev{1, 2, 3, 0xFFFF, -1, 7, true, false}));
  EXPECT_EQ(t->vender.at(0), (SupportVender{1, 2, 3}));
}

// Both ends of each integer width must pass: 0 and 65535 for u16, 0 and 255 for u8, and the two
// i32 limits. The error cases step one past several of these, such as 65536 and 256.
TEST(SupportTable, RangeEdgesAreAccepted) {
  auto t = parse_support_dev_list(table(
      "{ vid = 0, pid = 65535, usage = 0xffff, usage_page = 0xFFFF, interface_number = -2147483648, report_id = 255 },"
      "{ vid = 0, pid = 0, usage = 0, usage_page = 0, interface_number = 2147483647, report_id = 0 }"));
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->support[0].interface_number, INT32_MIN);
  EXPECT_EQ(t->support[0].report_id, 255);
  EXPECT_EQ(t->support[1].interface_number, INT32_MAX);
}

TEST(SupportTable, ErrorsNameTheFieldOrExpectation) {
  // A valid boot row, so that the cases using it can fail only in the vender array.
  const std::string ok_boot =
      "{ vid = 1, pid = 2, usage = 1, usage_page = 0xFF01, interface_number = -1 }";
  struct Case {
    std::string text;
    std::string error;
  };
  // With several fields missing, the one declared first is named: a row lacking both usage and
  // interface_number reports usage. A date stands for a table with none of the wanted keys, so it
  // reports the first field of its row type, vid for support and usage for vender.
  const std::vector<Case> cases = {
      {table("{ vid = 1, pid = 2, usage = 2, usage_page = 0x10000, interface_number = 2 }"),
       "invalid value: integer `65536`, expected u16"},
      {table("{ vid = -1, pid = 2, usage = 2, usage_page = 1, interface_number = 2 }"),
       "invalid value: integer `-1`, expected u16"},
      {table("{ vid = 1, pid = 2, usage = 2, usage_page = 1, interface_number = 2147483648 }"),
       "invalid value: integer `2147483648`, expected i32"},
      {table(
           "{ vid = 1, pid = 2, usage = 2, usage_page = 1, interface_number = 2, report_id = 256 }"),
       "invalid value: integer `256`, expected u8"},
      {table("{ vid = 1, pid = 2, usage = 2, usage_page = 1 }"),
       "missing field `interface_number`"},
      {table(kRow, "{ vid = 1, pid = 2, usage = 1, usage_page = 0xFF01 }"),
       "missing field `interface_number`"},
      {table("{ vid = 1, pid = 2, usage_page = 1 }"), "missing field `usage`"},
      {table(kRow + ", [1, 2, 3, 4, 5, 6, true]"),
       "invalid length 7, expected struct SupportDev with 8 elements"},
      {table(kRow, ok_boot, "[1, 2]"),
       "invalid length 2, expected struct SupportVender with 3 elements"},
      {table(kRow, ok_boot, "1979-05-27T07:32:00Z"), "missing field `usage`"},
      {table("1979-05-27"), "missing field `vid`"},
      {table("\"row\""), "invalid type: string \"row\", expected struct SupportDev"},
      {table(kRow, "", "5"), "invalid type: integer `5`, expected struct SupportVender"},
      {table("{ vid = \"1\", pid = 2, usage = 2, usage_page = 1, interface_number = 2 }"),
       "invalid type: string \"1\", expected u16"},
      // Values are read in the order of the text: the first bad one is reported.
      {table("{ vid = \"a\", pid = -1, usage = 2, usage_page = 1, interface_number = 2 }"),
       "invalid type: string \"a\", expected u16"},
      {table("{ vid = 1.5, pid = 2, usage = 2, usage_page = 1, interface_number = 2 }"),
       "invalid type: floating point `1.5`, expected u16"},
      {table("{ vid = 1, pid = 2, usage = 2, usage_page = 1, interface_number = 2, ble = 1 }"),
       "invalid type: integer `1`, expected a boolean"},
      {"support = []\nboot = []\n", "missing field `vender`"},
      {"support = 5\nboot = []\nvender = []\n", "invalid type: integer `5`, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto t = parse_support_dev_list(c.text);
    // The assertion stops the test here because error() is read next; the streamed text shows
    // which case was accepted.
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_EQ(t.error().text(), c.error) << c.text;
  }
}

TEST(SupportTable, TomlSyntaxErrorsAreRefusedByTheReader) {
  // A key twice in one table is the reader's error, not a later value winning.
  auto t = parse_support_dev_list(
      table("{ vid = 1, vid = 2, pid = 2, usage = 2, usage_page = 1, interface_number = 2 }"));
  ASSERT_FALSE(t.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
  // rest of the reader's message free.
  EXPECT_EQ(t.error().text().rfind("TOML parse error at line 1", 0), 0u) << t.error().text();
}

TEST(SupportTable, BuiltInTextHasTheMandatedShape) {
  const std::string_view text = SUPPORT_CONFIG_TOML;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string_view::npos) << "every line ends in CR LF, the last too";
    lines.push_back(text.substr(at, end - at));
    // Steps over both the CR and the LF, so the stored lines carry neither.
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 107u);
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  EXPECT_EQ(lines[0], "support = [");
  EXPECT_EQ(lines[70], "]");
  EXPECT_EQ(lines[71], "");
  EXPECT_EQ(lines[72], "boot = [");
  EXPECT_EQ(lines[101], "]");
  EXPECT_EQ(lines[103], "vender = [");
  EXPECT_EQ(lines[106], "]");
  int comments = 0, tight = 0;
  for (auto l : lines) {
    if (l.starts_with("  #")) ++comments;
    if (l.starts_with("  {")) {
      EXPECT_TRUE(l.ends_with(" },") || l.ends_with("},")) << l;
      // Counts rows that close without a space before the brace; exactly one such row is expected.
      tight += l.ends_with("},") && !l.ends_with(" },");
    }
  }
  EXPECT_EQ(comments, 10);  // nine support groups and one boot group
  EXPECT_EQ(tight, 1);
}

TEST(SupportTable, BuiltInTableHoldsEveryRowKind) {
  const SupportDevList& t = SUPPORT_DEV_LIST();
  // Two calls must return the same object, not equal copies.
  EXPECT_EQ(&t, &SUPPORT_DEV_LIST());
  ASSERT_EQ(t.support.size(), 60u);
  ASSERT_EQ(t.boot.size(), 27u);
  EXPECT_EQ(t.vender, (std::vector<SupportVender>{{1, 0xFFFF, 1}, {1, 0xFFFE, 1}}));

  std::map<std::tuple<int, int, int, std::string>, int> kinds;  // usage, page, interface, flag
  std::set<std::tuple<int, int, int, int, int>> five;
  std::set<std::pair<int, int>> support_products;
  for (const auto& r : t.support) {
    EXPECT_FALSE(r.report_id);
    // The optionals are tested for presence, not for their value. The next two checks rule out a
    // stored false, while an absent flag passes them because nullopt differs from false.
    EXPECT_FALSE(r.dongle_common && r.ble);
    EXPECT_NE(r.dongle_common, std::optional<bool>(false));
    EXPECT_NE(r.ble, std::optional<bool>(false));
    ++kinds[{r.usage, r.usage_page, r.interface_number,
             r.dongle_common ? "dongle"
             : r.ble         ? "ble"
                             : ""}];
    // insert reports false when the key is already there, so this fails on a repeated row. Flags
    // are not part of the key: two rows differing only in ble would count as duplicates.
    EXPECT_TRUE(five.insert({r.vid, r.pid, r.usage, r.usage_page, r.interface_number}).second)
        << debug(r);
    support_products.insert({r.vid, r.pid});
  }
  // The counts add up to the 60 support rows. Comparing whole maps also catches a combination that
  // is not listed.
  const std::map<std::tuple<int, int, int, std::string>, int> expected = {
      {{2, 0xFFFF, 2, ""}, 23},        {{2, 0xFFFF, 2, "dongle"}, 9},   {{6, 0x01, 0, ""}, 14},
      {{0x202, 0xFF55, -1, "ble"}, 7}, {{0x202, 0xFF66, -1, "ble"}, 4}, {{2, 0xFFFF, 1, ""}, 1},
      {{2, 0xFFFF, -1, ""}, 1},        {{2, 0xFFFF, 0, ""}, 1},
  };
  EXPECT_EQ(kinds, expected);

  std::map<std::pair<int, int>, int> boot_kinds;
  std::set<std::tuple<int, int, int, int>> four;
  for (const auto& r : t.boot) {
    EXPECT_EQ(r.interface_number, -1);
    EXPECT_FALSE(r.dongle_common || r.ble || r.report_id);
    ++boot_kinds[{r.usage, r.usage_page}];
    // The interface number is left out of this key because each boot row is expected to have -1.
    EXPECT_TRUE(four.insert({r.vid, r.pid, r.usage, r.usage_page}).second) << debug(r);
    // A vid and pid pair may appear in support or in boot, but not in both.
    EXPECT_FALSE(support_products.count({r.vid, r.pid})) << "in support and boot: " << debug(r);
  }
  EXPECT_EQ(boot_kinds, (std::map<std::pair<int, int>, int>{
                            {{1, 0xFF01}, 23}, {{1, 0x0C}, 2}, {{2, 0xFFFF}, 1}, {{6, 0x01}, 1}}));
}

TEST(CmdList, BuiltInTableReadsTheIdsTheDevicesUse) {
  EXPECT_EQ(zq_dev_api::CMD_LIST_TOML.size(), 696u);
  const CMDList& c = zq_dev_api::get_cmd_list();
  EXPECT_EQ(&c, &zq_dev_api::get_cmd_list());
  EXPECT_EQ(c.FEA_CMD_GET_LEDPARAM, 0x87);
  EXPECT_EQ(c.FEA_CMD_SET_AUDIO, 0x0D);
  EXPECT_EQ(c.FEA_CMD_SET_WINDOS, 0x0E);
  EXPECT_EQ(c.FEA_CMD_SET_RESERT, 0x02);
  EXPECT_EQ(c.FEA_CMD_GET_INFOR, 0x8F);
  EXPECT_EQ(c.FEA_CMD_GET_BATTERY, 0x83);
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> pairs = {
      {c.FEA_CMD_SET_REV, c.FEA_CMD_GET_REV},
      {c.FEA_CMD_SET_REPORT, c.FEA_CMD_GET_REPORT},
      {c.FEA_CMD_SET_PROFILE, c.FEA_CMD_GET_PROFILE},
      {c.FEA_CMD_SET_KBOPTION, c.FEA_CMD_GET_KBOPTION},
      {c.FEA_CMD_SET_LEDPARAM, c.FEA_CMD_GET_LEDPARAM},
      {c.FEA_CMD_SET_SLEDPARAM, c.FEA_CMD_GET_SLEDPARAM},
      {c.FEA_CMD_SET_KEYMATRIX, c.FEA_CMD_GET_KEYMATRIX},
      {c.FEA_CMD_SET_KEYENABLE, c.FEA_CMD_GET_KEYENABLE},
      {c.FEA_CMD_SET_MACRO, c.FEA_CMD_GET_MACRO},
      {c.FEA_CMD_SET_USERPIC, c.FEA_CMD_GET_USERPIC},
  };
  // The get id is the set id with the top bit added, for example 0x07 and 0x87. The sum is an int
  // and does not wrap, so a set id of 0x80 or more could not match any one-byte get id.
  for (auto [set, get] : pairs) EXPECT_EQ(get, set + 0x80);
}

// The built-in text with one line changed or dropped.
std::string cmd_text_without(std::initializer_list<std::string_view> keys,
                             std::string_view add = "") {
  std::string out;
  const std::string_view text = zq_dev_api::CMD_LIST_TOML;
  for (std::size_t at = 0; at < text.size();) {
    // Relies on each line, the last included, ending in CR LF, so that end lies past at and the
    // loop advances.
    const std::size_t end = text.find("\r\n", at) + 2;
    const std::string_view line = text.substr(at, end - at);
    bool drop = false;
    // The added space makes a key match as a whole name, not as the start of a longer one.
    for (auto k : keys) drop = drop || line.starts_with(std::string(k) + " ");
    if (!drop) out += line;
    at = end;
  }
  // Added text goes last. To change a value, a case drops the old line and adds a new one, which
  // keeps the key from appearing twice.
  return out + std::string(add);
}

// A missing id is an error, but an unknown key is skipped whatever its type. A misspelt key is
// therefore reported as the absence of the right one.
TEST(CmdList, FillErrors) {
  struct Case {
    std::string text;
    std::string error;  // empty: fills
  };
  const std::vector<Case> cases = {
      {cmd_text_without({"FEA_CMD_SET_AUDIO"}), "missing field `FEA_CMD_SET_AUDIO`"},
      {cmd_text_without({"FEA_CMD_SET_WINDOS", "FEA_CMD_SET_REV"}),
       "missing field `FEA_CMD_SET_REV`"},
      {cmd_text_without({"FEA_CMD_SET_AUDIO"}, "FEA_CMD_SET_AUDIO = 0x100\r\n"),
       "invalid value: integer `256`, expected u8"},
      {cmd_text_without({}, "FEA_CMD_SET_EXTRA = \"anything\"\r\n"), ""},
      {cmd_text_without({"FEA_CMD_SET_WINDOS"}, "FEA_CMD_SET_WINDOWS = 0x0E\r\n"),
       "missing field `FEA_CMD_SET_WINDOS`"},
  };
  for (const auto& c : cases) {
    auto r = zq_dev_api::parse_cmd_list(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(*r, zq_dev_api::get_cmd_list());
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(BuiltOnce, ConcurrentFirstAccessBuildsOnceAndAllSeeOneRecord) {
  // Atomic because a faulty holder could run the builder on several threads at once, and the count
  // must still be exact.
  std::atomic<int> builds{0};
  BuiltOnce<std::vector<int>> once([&]() -> rt::Result<std::vector<int>> {
    ++builds;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the others arrive meanwhile
    return std::vector<int>{1, 2, 3};
  });
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  // Sized before the threads start, so each one writes its own slot without a lock; the joins make
  // the slots readable afterwards.
  std::vector<const std::vector<int>*> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Holds each thread until all eight have arrived, so their first calls to get overlap.
      start.arrive_and_wait();
      seen[i] = &once.get();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds, 1);
  for (auto* p : seen) {
    // Equal addresses prove one shared record; equal contents alone would also hold for separate
    // copies.
    EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(*p, (std::vector<int>{1, 2, 3}));
  }
}

TEST(BuiltOnce, UnreadableTextFailsEveryAccessWithoutRebuilding) {
  int builds = 0;
  BuiltOnce<SupportDevList> once([&] {
    ++builds;
    return parse_support_dev_list("support = []\nboot = []\n");
  });
  for (int i = 0; i < 2; ++i) {
    try {
      once.get();
      // Reached only if get returns normally, and then it ends the test.
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "called `Result::unwrap()` on an `Err` value: missing field `vender`");
    }
  }
  // The failure is kept like a value would be: the second get throws the same text without running
  // the builder again.
  EXPECT_EQ(builds, 1);
}

}  // namespace
