/*
 * Pins the behaviour of readers that search the text for a quoted key and a colon instead of
 * parsing the JSON. They therefore match at any depth, and an unreadable value gives an empty
 * result or the caller's fallback, with no separate error. The array and value readers also take a
 * start and an end offset that limit the search.
 */
#include "core/loose_json_readers.h"

#include <gtest/gtest.h>

using namespace veltrane::core;
using U = std::vector<std::uint64_t>;
using I = std::vector<std::int64_t>;

TEST(RequestReaders, JsonString) {
  EXPECT_EQ(json_string(R"({"a":"x\ty"})", "a"), "x\ty");
  EXPECT_EQ(json_string(R"({"a":"\u0041"})", "a"), "");
  EXPECT_EQ(json_string(R"({"a": "x"})", "a"), "");
  // The first match in the text wins, even inside a nested object.
  EXPECT_EQ(json_string(R"({"o":{"a":"inner"},"a":"outer"})", "a"), "inner");
  EXPECT_EQ(json_string(R"({"a":"open)", "a"), "");
  EXPECT_EQ(json_string("{\"a\":\"x\\", "a"), "");
  EXPECT_EQ(json_string(R"({"a":"q\"uote"})", "a"), "q\"uote");
}

TEST(RequestReaders, JsonBool) {
  EXPECT_TRUE(json_bool(R"({"a":true})", "a", false));
  // Only the start of the value is compared, so any word that begins with true counts.
  EXPECT_TRUE(json_bool(R"({"a":trueish})", "a", false));
  EXPECT_FALSE(json_bool(R"({"a":false})", "a", true));
  for (const char* text : {R"({"a": true})", R"({"a":1})", R"({"a":"true"})", R"({"b":true})"}) {
    EXPECT_FALSE(json_bool(text, "a", false)) << text;
  }
}

TEST(RequestReaders, JsonInt) {
  EXPECT_EQ(json_int(R"({"a":42})", "a", -1), 42);
  EXPECT_EQ(json_int(R"({"a":42,"b":1})", "a", -1), 42);
  EXPECT_EQ(json_int(R"({"a": 42})", "a", -1), 42);
  EXPECT_EQ(json_int(R"({"a":-7})", "a", -1), -7);
  // Reading stops at the first character that cannot belong to an integer, so 1.5 and 1e3 both
  // give 1.
  EXPECT_EQ(json_int(R"({"a":1.5})", "a", -1), 1);
  EXPECT_EQ(json_int(R"({"a":1e3})", "a", -1), 1);
  // The last number is INT64_MAX + 1: out of range gives the fallback, not a clamped value.
  for (const char* text : {R"({"a":"5"})", R"({"a":null})", R"({"a":+5})", R"({"a":9223372036854775808})"}) {
    EXPECT_EQ(json_int(text, "a", -1), -1) << text;
  }
}

TEST(RequestReaders, JsonIntArray) {
  EXPECT_EQ(json_int_array(R"({"a":[ 1 , 2 ]})", "a"), (I{1, 2}));
  // Items of no length are skipped, but an item made only of a space, as in the table below,
  // empties the whole result.
  EXPECT_EQ(json_int_array(R"({"a":[1,,2,]})", "a"), (I{1, 2}));
  EXPECT_EQ(json_int_array(R"({"a":[-3]})", "a"), (I{-3}));
  for (const char* text : {R"({"a":[]})", R"({"a":[1, ,2]})", R"({"a":[[1]]})", R"({"a": [1]})",
                           R"({"a":[{"x":1}]})", R"({"a":[1,x]})", R"({"a":[1)"}) {
    EXPECT_TRUE(json_int_array(text, "a").empty()) << text;
  }
}

TEST(RequestReaders, JsonUintArrayWindow) {
  const std::string text = R"({"a":[1,2],"b":[-1],"c":[3,4]})";
  EXPECT_EQ(json_uint_array(text, "a", 0, text.size()), (U{1, 2}));
  EXPECT_TRUE(json_uint_array(text, "b", 0, text.size()).empty());
  EXPECT_TRUE(json_uint_array(text, "c", 0, text.find("4")).empty());  // ']' beyond the window
  // The quote that opens the key sits at offset 1, so a window from 2 misses it.
  EXPECT_TRUE(json_uint_array(text, "a", 2, text.size()).empty());     // match before the window
}

TEST(RequestReaders, JsonUintsAndValues) {
  const std::string text = R"([{"v":5},{"v":"7"},{"v":-1},{"v":8}])";
  // Unusable values are skipped one by one here, unlike in json_uint_array, where a single -1
  // empties the list.
  EXPECT_EQ(json_uints(text, 0, text.size(), "v"), (U{5, 8}));
  const std::size_t last = text.rfind("\"v\":");
  // Only the start of the match must lie in the window; the number itself is read past its end.
  EXPECT_EQ(json_uints(text, last, last + 1, "v"), (U{8}));

  const std::string values = R"({"k":"a","k":"b\"c","k":"d"})";
  // A value ends at the first quote, escaped or not, so b\"c is cut to b and its backslash.
  EXPECT_EQ(json_values(values, 0, values.size(), "k"), (std::vector<std::string>{"a", "b\\", "d"}));
  const std::size_t cut = values.find("d");
  EXPECT_EQ(json_values(values, values.rfind("\"k\""), cut, "k"), (std::vector<std::string>{}));
}

TEST(RequestReaders, ReportStatus) {
  // The status is compared as a whole value: FAILED is only a prefix of it, and the nested PASSED
  // does not count.
  const std::string report = R"({"schema":"x","status":"FAILED VALIDATION","sub":{"status":"PASSED"}})";
  EXPECT_FALSE(report_status_is(report, "FAILED"));
  EXPECT_FALSE(report_status_is(report, "PASSED"));
  EXPECT_TRUE(report_status_is(report, "FAILED VALIDATION"));
}
