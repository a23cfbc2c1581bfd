#include "worker/option_lists.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace veltrane::worker;
using veltrane::media::FrameRange;

namespace {

TEST(OptionLists, UnsignedLists) {
  const std::pair<const char*, std::vector<std::uint64_t>> valid[] = {
      {"", {}}, {",,", {}}, {"3,1,,1", {3, 1, 1}}, {" 7,18446744073709551615,", {7, 18446744073709551615ull}},
  };
  for (const auto& [text, values] : valid) {
    std::vector<std::uint64_t> list;
    append_unsigned_list(text, list);
    EXPECT_EQ(list, values) << text;
  }
  std::vector<std::uint64_t> twice;
  append_unsigned_list("3", twice);
  append_unsigned_list("1", twice);
  EXPECT_EQ(twice, (std::vector<std::uint64_t>{3, 1}));
  for (const char* text : {"1,x", "-1", "+2", "1 2", "18446744073709551616", "0x10"}) {
    std::vector<std::uint64_t> list;
    EXPECT_ANY_THROW(append_unsigned_list(text, list)) << text;
  }
}

TEST(OptionLists, CutLists) {
  std::vector<FrameRange> ranges;
  append_cut_list("", ranges);
  append_cut_list(",", ranges);
  EXPECT_TRUE(ranges.empty());
  append_cut_list("30:40,,50:45", ranges);
  append_cut_list("0:10", ranges);  // a second list appends, unsorted and unmerged
  EXPECT_EQ(ranges, (std::vector<FrameRange>{{30, 40}, {50, 45}, {0, 10}}));

  for (const char* text : {"10", "1:2:3", ":5", "5:", "a:b", "1:2,3"}) {
    std::vector<FrameRange> list;
    EXPECT_ANY_THROW(append_cut_list(text, list)) << text;
  }
}

}  // namespace
