#include "core/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::core {
namespace {

TEST(JsonReader, ReadsMembersInOrder) {
  JsonReader reader(R"({"a":-12,"b":"x\"y","c":[1,2],"d":true,"e":0.5,"f":null})");
  std::vector<std::string> names;
  bool ok = reader.object([&](std::string_view name) {
    names.emplace_back(name);
    if (name == "a") return reader.integer() == -12;
    if (name == "b") return reader.string() == "x\"y";
    if (name == "c") return reader.skip_value();
    if (name == "d") return reader.boolean() == true;
    if (name == "e") return reader.number() == 0.5;
    return reader.null();
  });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(reader.finished());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

TEST(JsonReader, RefusesWhatWasNotAskedFor) {
  EXPECT_FALSE(JsonReader("+1").integer());
  EXPECT_FALSE(JsonReader("1x").integer());
  EXPECT_FALSE(JsonReader("-1").unsigned_integer());
  EXPECT_FALSE(JsonReader("18446744073709551616").unsigned_integer());
  EXPECT_FALSE(JsonReader("\"1\"").integer());
  EXPECT_FALSE(JsonReader("tru").boolean());
  EXPECT_FALSE(JsonReader("\"a").string());
  EXPECT_FALSE(JsonReader("nan").number());
  JsonReader spaced("{ \"a\":1}");
  EXPECT_FALSE(spaced.object([&](std::string_view) { return spaced.skip_value(); }));
  JsonReader unclosed("[1,2");
  EXPECT_FALSE(unclosed.array([&] { return unclosed.integer().has_value(); }));
  JsonReader key(R"("ab":1)");
  EXPECT_FALSE(key.key("a"));  // a prefix of the name is not the name
  EXPECT_TRUE(key.key("ab"));
}

TEST(JsonReader, SkipsWhiteSpaceOnlyWhereAsked) {
  JsonReader reader(" \t\n\r[1 ,true\n]");
  EXPECT_FALSE(reader.peek('['));
  reader.skip_white_space();
  ASSERT_TRUE(reader.consume('['));
  EXPECT_EQ(reader.integer(), 1);  // the blank ends the number
  EXPECT_FALSE(reader.consume(','));
  reader.skip_white_space();
  ASSERT_TRUE(reader.consume(','));
  EXPECT_EQ(reader.boolean(), true);
  EXPECT_FALSE(reader.consume(']'));
  reader.skip_white_space();
  EXPECT_TRUE(reader.consume(']'));
  EXPECT_TRUE(reader.finished());
}

// A list of numbers is counted before it is read, so a reader holds it once at
// its size; a run of commas counts nothing, so no text makes the count more
// than half its bytes.
TEST(JsonReader, CountsTheNumbersOfAList) {
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"[1,22,333]", 3}, {"[]", 0}, {"[7]", 1}, {"[,,,,,,]", 0}, {"[1,,,,2]", 2},
      {"[1,2", 2},       {"[1,x,3]", 1}, {"5", 0}, {"", 0},       {"[1,2],[3]", 2},
  };
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(JsonReader(text).unsigned_list_size(), count) << text;
  }
}

TEST(JsonObjectHasMember, SeesMembersNotBytes) {
  EXPECT_TRUE(json_object_has_member(R"({"schema":"x","error":"failed"})", "error"));
  EXPECT_FALSE(json_object_has_member(R"({"schema":"x","note":"\"error\":1"})", "error"));
  EXPECT_FALSE(json_object_has_member(R"({"schema":"x","inner":{"error":1}})", "error"));
  EXPECT_FALSE(json_object_has_member(R"({"error":1)", "error"));  // not a whole object
}

}  // namespace
}  // namespace veltrane::core
