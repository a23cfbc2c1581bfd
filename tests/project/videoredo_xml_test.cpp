// The scanners of the VideoReDo project and batch files, side by side where
// their rules differ.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "project/videoredo_batch.h"
#include "project/videoredo_project.h"
#include "project/videoredo_xml.h"

using namespace veltrane;
using namespace veltrane::project;
namespace project_text = veltrane::project::videoredo_project_text;
namespace batch_text = veltrane::project::videoredo_batch_text;
using std::nullopt;

namespace {

// Bytes outside the five markup characters pass through unchanged, including the control byte 0x01
// and the two UTF-8 bytes of an accented letter.
TEST(VideoReDoXml, EncodeWritesTheFiveReferencesAndKeepsOtherBytes) {
  EXPECT_EQ(project::videoredo_xml::xml_encode("a\"b&c'd<e>f\x01\xc3\xa9"),
            "a&quot;b&amp;c&apos;d&lt;e&gt;f\x01\xc3\xa9");
  EXPECT_EQ(project::videoredo_xml::xml_encode(""), "");
}

// Decoding is a single pass over the input, so the output is not scanned again: "&amp;lt;" becomes
// "&lt;" and stops there instead of going on to "<". Numeric references, upper-case names and a
// reference without its semicolon are not recognised and stay as written.
TEST(VideoReDoXml, ReferencesDecodeOnceAndOthersStay) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const std::vector<Case> cases = {
      {"&amp;lt;", "&lt;"},
      {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
      {"&#38;&#x26;&AMP;&amp", "&#38;&#x26;&AMP;&amp"},
      {"a & b", "a & b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(project::videoredo_xml::decode_references(c.raw), c.decoded) << c.raw;
}

// Each row runs through both scanners, and nullopt (no such element) is kept apart from ""
// (element present but empty). The batch scanner stops at the first "</Name>" after the tag it
// matched, so "</NameLong>" does not end the text and the fifth row runs on into the second
// element. Neither scanner trims white space, ignores case or unwraps CDATA.
TEST(VideoReDoXml, TheTwoElementTextRulesSideBySide) {
  struct Case {
    std::string document;
    std::string name;
    std::optional<std::string> project;  // exact start tag, from offset 0
    std::optional<std::string> batch;    // start tag begins with the name
  };
  const std::vector<Case> cases = {
      {"<Name>a&amp;b</Name>", "Name", "a&b", "a&b"},
      {"<Name id=\"3\">x</Name>", "Name", nullopt, "x"},
      {"<Name/>", "Name", nullopt, ""},
      {"<Name />", "Name", nullopt, ""},
      {"<NameLong>first</NameLong><Name>second</Name>", "Name", "second", "first</NameLong><Name>second"},
      {"<NameLong>first</Name><Name>second</Name>", "Name", "second", "first"},
      {"<Name></Name>", "Name", "", ""},
      {"<Name> 12 \n</Name>", "Name", " 12 \n", " 12 \n"},
      {"<name>x</name>", "Name", nullopt, nullopt},
      {"<Name>open", "Name", nullopt, nullopt},
      {"<Name", "Name", nullopt, nullopt},
      {"<Name><![CDATA[x]]></Name>", "Name", "<![CDATA[x]]>", "<![CDATA[x]]>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(project::videoredo_project_text::element_text(c.document, c.name, 0), c.project) << c.document;
    EXPECT_EQ(project::videoredo_batch_text::element_text(c.document, c.name), c.batch) << c.document;
  }
}

// The second start tag is at byte 8, so a search from 1 misses the first tag and finds it, while
// one from 9 is already past it. An offset beyond the end gives nullopt and is no error.
TEST(VideoReDoXml, ProjectElementTextStartsAtTheOffset) {
  const std::string document = "<T>1</T><T>2</T>";
  EXPECT_EQ(project::videoredo_project_text::element_text(document, "T", 0), "1");
  EXPECT_EQ(project::videoredo_project_text::element_text(document, "T", 1), "2");
  EXPECT_EQ(project::videoredo_project_text::element_text(document, "T", 9), nullopt);
  EXPECT_EQ(project::videoredo_project_text::element_text(document, "T", 1000), nullopt);
}

// Text converts only when the whole of it is a number: spaces, a plus sign or trailing letters
// reject it. The two readers fail differently, with nullopt from signed_element and 0 from
// integer_element, which also gives 0 for a value outside int such as 2147483648.
TEST(VideoReDoXml, NumbersConvertOnlyWhenWhole) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> signed_value;
    int integer;
  };
  const std::vector<Case> cases = {
      {"42", 42, 42},
      {"-7", -7, -7},
      {"007", 7, 7},
      {" 5", nullopt, 0},
      {"5 ", nullopt, 0},
      {"+5", nullopt, 0},
      {"", nullopt, 0},
      {"-", nullopt, 0},
      {"1x", nullopt, 0},
      {"9223372036854775807", INT64_MAX, 0},
      {"9223372036854775808", nullopt, 0},
      {"-9223372036854775808", INT64_MIN, 0},
      {"2147483647", 2147483647, 2147483647},
      {"2147483648", 2147483648, 0},
  };
  for (const Case& c : cases) {
    const std::string document = "<N>" + c.text + "</N>";
    EXPECT_EQ(project::videoredo_project_text::signed_element(document, "N", 0), c.signed_value) << c.text;
    // The fallback 9 is not the expected value of any row, so a result of 9 would show that bad
    // text had been treated as a missing element.
    EXPECT_EQ(project::videoredo_batch_text::integer_element(document, "N", 9), c.integer) << c.text;
  }
  EXPECT_EQ(project::videoredo_project_text::signed_element("<M>1</M>", "N", 0), nullopt);
  // Only a missing element yields the fallback.
  EXPECT_EQ(project::videoredo_batch_text::integer_element("<M>1</M>", "N", 9), 9);
}

// TRUE, Yes and 1 count as true whatever their case; other text, even " true" with its leading
// space, is false.
TEST(VideoReDoXml, BooleanElement) {
  struct Case {
    std::string document;
    bool value;
  };
  const std::vector<Case> cases = {
      {"<F>TRUE</F>", true}, {"<F>Yes</F>", true}, {"<F>1</F>", true},   {"<F>true</F>", true},
      {"<F></F>", false},    {"<F>0</F>", false},  {"<F>no</F>", false}, {"<F>on</F>", false},
      {"<F> true</F>", false}, {"<F/>", false},    {"<G>true</G>", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(project::videoredo_batch_text::boolean_element(c.document, "F", false), c.value) << c.document;
  // With F absent the fallback comes back, here true.
  EXPECT_TRUE(project::videoredo_batch_text::boolean_element("<G/>", "F", true));
}

// The last field counts whole frames of 40000 microseconds, rounded down: 1500000 leaves 500000
// after the full second, and 500000 / 40000 = 12.5 gives 12. Hours do not wrap at 24 and may take
// three digits.
TEST(VideoReDoXml, Timecode) {
  struct Case {
    std::uint64_t microseconds;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "00:00:00;00"},
      {1500000, "00:00:01;12"},
      {40000, "00:00:00;01"},
      {39999, "00:00:00;00"},
      {999999, "00:00:00;24"},
      {3723000000ull, "01:02:03;00"},
      {24ull * 3600000000ull, "24:00:00;00"},
      {100ull * 3600000000ull, "100:00:00;00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(project::videoredo_project_text::timecode(c.microseconds), c.text) << c.microseconds;
}

// A missing attribute and one without its closing quote both read as "", and the value comes back
// undecoded.
TEST(VideoReDoXml, AttributeAndElementDocument) {
  EXPECT_EQ(project::videoredo_batch_text::attribute("<P id=\"12\">", "id"), "12");
  EXPECT_EQ(project::videoredo_batch_text::attribute("<P>", "id"), "");
  EXPECT_EQ(project::videoredo_batch_text::attribute("<P id=\"12>", "id"), "");
  EXPECT_EQ(project::videoredo_batch_text::attribute("<P xid=\"a&amp;\">", "id"),
            "a&amp;");  // the byte before is not looked at
  // The element ends at the first "</P>" after its start tag, so the later one is ignored.
  EXPECT_EQ(project::videoredo_batch_text::element_document("a<P x=\"1\"><Q/></P>b</P>", "P"), "<P x=\"1\"><Q/></P>");
  EXPECT_EQ(project::videoredo_batch_text::element_document("<P><Q/>", "P"), nullopt);
  EXPECT_EQ(project::videoredo_batch_text::element_document("<Q/>", "P"), nullopt);
}

// The offsets rise or repeat, and cover a match's own start (4, 10), the byte after it (5, 11),
// the end of the text (12) and one past it (13).
TEST(VideoReDoXml, ForwardFinderAnswersLikeAFreshSearch) {
  const std::string text = "ab..ab....ab";
  project::videoredo_xml::ForwardFinder finder(text, "ab");
  for (std::size_t from : {0, 0, 1, 4, 5, 10, 11, 12, 13}) {
    EXPECT_EQ(finder.find(from), from > text.size() ? std::string::npos : text.find("ab", from)) << from;
  }
}

}  // namespace
