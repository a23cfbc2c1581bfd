/*
 * Pins the exact text that the JSON and number helpers write and accept, mostly through tables of
 * input and expected result. The writers escape strings and print doubles; the readers undo
 * escapes, look up fields of a flat object and parse integers, and answer an empty optional when
 * they refuse their input. Two of the printers are also held against a std::ostringstream in the
 * classic locale. No state passes from one test to another.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>
#include <string>

using namespace veltrane::core;

TEST(JsonEscape, EscapesControlAndQuoteBytes) {
  EXPECT_EQ(json_escape("\"\\\t\x01"), "\\\"\\\\\\t\\u0001");
  // JSON demands escapes only for the quote, the backslash and bytes below 0x20, so the slash and
  // 0x7F pass through as they are.
  EXPECT_EQ(json_escape("/\x7f"), "/\x7f");
  EXPECT_EQ(json_escape("\x1f\x0b"), "\\u001f\\u000b");
  EXPECT_EQ(json_escape("\b\f\n\r"), "\\b\\f\\n\\r");
}

TEST(JsonEscape, ReplacesIllFormedUtf8ByteByByte) {
  // The UTF-8 bytes of U+FFFD. One is written for each rejected byte, not one for each broken
  // sequence.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string expected;
  };
  // After 0xE0 the second byte must be at least 0xA0, so E0 80 80 fails at its lead byte and the
  // two left over are stray continuation bytes: three replacements. U+2028 and U+2029 are well
  // formed but come out escaped, because JavaScript counts them as line ends.
  const Case cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xC3", fffd},
      {"\xE0\x80\x80", fffd + fffd + fffd},            // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},            // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xE2\x80\xA9", "\\u2029"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + fffd + "z"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_escape(c.input), c.expected) << c.input;
}

TEST(JsonQuote, WrapsEscapedText) {
  EXPECT_EQ(json_quote(""), "\"\"");
  EXPECT_EQ(json_quote("a\"b"), "\"a\\\"b\"");
}

TEST(JsonNumber, WritesSeventeenSignificantDigits) {
  EXPECT_EQ(json_number(0.1), "0.10000000000000001");
  EXPECT_EQ(json_number(1.0), "1");
  EXPECT_EQ(json_number(-0.0), "-0");
  EXPECT_EQ(json_number(1e-5), "1.0000000000000001e-05");
  // Exponent form starts once the decimal exponent reaches the 17 digits of precision: 1e17 has
  // exponent 17 and switches, 1e16 below it is still written out.
  EXPECT_EQ(json_number(1e17), "1e+17");
  EXPECT_EQ(json_number(1e16), "10000000000000000");
  EXPECT_EQ(json_number(std::numeric_limits<double>::denorm_min()), "4.9406564584124654e-324");
  // JSON has no literal for NaN or the infinities, so they become null and cannot be read back as
  // numbers.
  EXPECT_EQ(json_number(std::nan("")), "null");
  EXPECT_EQ(json_number(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_number(-std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonNumber, RoundTripsThroughStrtod) {
  for (double value : {3.141592653589793, -2.5e-300, 123456789.125, 6.02214076e23}) {
    // Exact equality is intended: 17 significant digits are enough to identify any double.
    EXPECT_EQ(std::strtod(json_number(value).c_str(), nullptr), value);
  }
}

TEST(StreamNumber, WritesWhatADefaultStreamWrites) {
  struct Case {
    double value;
    const char* text;
  };
  // Six significant digits are kept. 123456 just fits, while 999999.5 rounds up to 1000000, which
  // needs seven and so becomes 1e+06. On the small side 0.0001 is the last power of ten written
  // without an exponent.
  const Case cases[] = {
      {0.5, "0.5"},           {12.345678, "12.3457"}, {1234567.0, "1.23457e+06"}, {29.970297, "29.9703"},
      {0.0, "0"},             {-0.0, "-0"},           {1.0, "1"},                 {-6.5, "-6.5"},
      {1e-07, "1e-07"},       {0.0001, "0.0001"},     {123456.0, "123456"},       {999999.5, "1e+06"},
      {0.0745098, "0.0745098"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stream_number(c.value), c.text);
    std::ostringstream stream;
    // Without this the stream would take the global locale, which may use another decimal point or
    // group the digits.
    stream.imbue(std::locale::classic());
    stream << c.value;
    EXPECT_EQ(stream.str(), c.text);  // the stream itself agrees
  }
  EXPECT_EQ(stream_number(std::nan("")), "nan");
}

TEST(GeneralNumber, TenSignificantDigits) {
  struct Case {
    double value;
    const char* text;
  };
  // 12345678901 has eleven digits: it is rounded to 1.234567890e+10 and then loses its trailing
  // zero. In the same way -70.00000000001 rounds to -70 and drops the point.
  const Case cases[] = {
      {-23.456789012345, "-23.45678901"}, {0.4, "0.4"}, {0.00001, "1e-05"}, {12345678901.0, "1.23456789e+10"},
      {-0.0, "-0"}, {10.0, "10"}, {-70.00000000001, "-70"},
  };
  for (const Case& c : cases) EXPECT_EQ(general_number(c.value, 10), c.text);
}

TEST(FixedNumber, WritesWhatAFixedStreamWrites) {
  // 0.000005 and 0.123455 lie next to a rounding boundary at five decimals, where the result hangs
  // on the exact binary value, so the stream supplies the expected text.
  const double cases[] = {0.3, 1.0, 0.0, -0.0, 0.123455, 0.000004, 0.000005, 12345.678901, -2.5, 1e20,
                          std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  for (const double value : cases) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream.precision(5);
    stream << std::fixed << value;
    EXPECT_EQ(fixed_number(value, 5), stream.str()) << value;
  }
  EXPECT_EQ(fixed_number(0.3, 5), "0.30000");
  // One sign, 309 digits before the point, then the point and five decimals: 316 characters, the
  // longest text a finite double gives at this precision.
  EXPECT_EQ(fixed_number(-std::numeric_limits<double>::max(), 5).size(), 1u + 309u + 6u);
}

TEST(JsonUnescape, DecodesEscapes) {
  EXPECT_EQ(json_unescape("\\u00e9"), std::optional<std::string>("\xC3\xA9"));
  // The two halves join to one code point: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(json_unescape("\\ud83d\\ude00"), std::optional<std::string>("\xF0\x9F\x98\x80"));
  // The argument is the body without its outer quotes. A bare quote inside it is accepted, so
  // finding the end of a string is left to the caller.
  EXPECT_EQ(json_unescape("a\"b"), std::optional<std::string>("a\"b"));
  EXPECT_EQ(json_unescape("\\/\\b\\f\\n\\r\\t\\\\\\\""), std::optional<std::string>("/\b\f\n\r\t\\\""));
  EXPECT_EQ(json_unescape(""), std::optional<std::string>(""));
  EXPECT_EQ(json_unescape("\xC3\xA9"), std::optional<std::string>("\xC3\xA9"));
}

TEST(JsonUnescape, RefusesInvalidBodies) {
  // Surrogates must come as a high one directly followed by an escaped low one. Raw control bytes
  // and ill-formed UTF-8 are refused here, whereas json_escape replaces the latter.
  for (const char* body : {"\\ud83d", "\\ude00", "\\ud83dx", "\\ud83d\\u0041", "\\x", "abc\\", "\n", "\xFF",
                           "\\u12", "\\u12g4", "\xE0\x80\x80"}) {
    EXPECT_FALSE(json_unescape(body).has_value()) << body;
  }
}

TEST(JsonDetail, AppendUtf8CoversEveryRange) {
  struct Case {
    std::uint32_t cp;
    std::string bytes;
  };
  // One value for each encoded length from one to four bytes, then a surrogate and the first
  // number past U+10FFFF, which both turn into U+FFFD.
  const Case cases[] = {{0x41, "A"},           {0xE9, "\xC3\xA9"},          {0x20AC, "\xE2\x82\xAC"},
                        {0x1F600, "\xF0\x9F\x98\x80"}, {0xD800, "\xEF\xBF\xBD"}, {0x110000, "\xEF\xBF\xBD"}};
  for (const auto& c : cases) {
    std::string out;
    json_detail::append_utf8(out, c.cp);
    EXPECT_EQ(out, c.bytes) << c.cp;
  }
}

TEST(JsonField, ReadsFlatObjects) {
  EXPECT_EQ(json_field("{\"a\":1}", "a"), std::optional<std::string>("1"));
  EXPECT_EQ(json_field(" { \"a\" : \"x\\ny\" } ", "a"), std::optional<std::string>("x\ny"));
  // A repeated key does no harm as long as it is not the one asked for; two entries for "a" itself
  // are refused in the next test.
  EXPECT_EQ(json_field("{\"b\":1,\"b\":2,\"a\":3}", "a"), std::optional<std::string>("3"));
  // A bare value is returned as its raw text, inner space included, without a check that it is a
  // valid literal.
  EXPECT_EQ(json_field("{\"a\":tru e}", "a"), std::optional<std::string>("tru e"));
  EXPECT_EQ(json_field("{\"\\u0061\":5}", "a"), std::optional<std::string>("5"));
  // Strings come back decoded and without quotes, so the number 5 and the string "5" give the same
  // answer.
  EXPECT_EQ(json_field("{\"a\":\"5\"}", "a"), std::optional<std::string>("5"));
}

TEST(JsonField, RefusesAnythingButOneWellFormedFlatObject) {
  // The whole text has to hold up, not just the part up to the key: a bad escape in "b" or text
  // after the closing brace voids an "a" that was already read.
  for (const char* text : {"{\"a\":[1]}", "{\"b\":{\"c\":1},\"a\":1}", "{\"a\":1,\"a\":2}", "{\"a\":1,}",
                           "{\"a\":1} x", "{\"a\":}", "{}", "[1]", "", "   ", "{\"a\":1", "{\"a\" 1}",
                           "{\"a\":\"x}", "{\"a\":1,\"b\":\"\\q\"}", "{\x01\"a\":1}", "{\"a\":"}) {
    EXPECT_FALSE(json_field(text, "a").has_value()) << text;
  }
}

// One pass for several keys answers what one lookup per key answers.
TEST(JsonFields, AgreeWithJsonFieldKeyByKey) {
  // "a" is asked for twice on purpose: results go by position in this list, so slots 0 and 3 must
  // both be filled.
  const std::string_view keys[] = {"a", "b", "c", "a"};
  for (const char* text : {"{\"a\":1,\"b\":\"x\",\"c\":true}", "{\"b\":1,\"b\":2,\"a\":3}", "{\"c\":\"\",\"a\":1,\"a\":2}",
                           "{\"a\":1,\"b\":[2]}", "{\"a\":1} x", "{}", "", "{\"\\u0062\":5,\"a\":\"\\n\"}"}) {
    const std::vector<std::optional<std::string>> fields = json_fields(text, keys);
    ASSERT_EQ(fields.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(fields[i], json_field(text, keys[i])) << text << " " << keys[i];
  }
}

TEST(ParseIntegers, SignedTable) {
  EXPECT_EQ(parse_signed<long long>("-9223372036854775808"), std::optional<long long>(INT64_MIN));
  EXPECT_EQ(parse_signed<long long>("9223372036854775807"), std::optional<long long>(INT64_MAX));
  // Leading zeros are plain decimal digits, not an octal prefix.
  EXPECT_EQ(parse_signed<long long>("007"), std::optional<long long>(7));
  EXPECT_EQ(parse_signed<long long>("-0"), std::optional<long long>(0));
  // The whole text must be the number, with no plus sign or spaces. The last two are one step
  // beyond each 64-bit limit and are refused rather than clamped.
  for (const char* text : {"", "-", "+1", " 1", "1 ", "1.0", "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(parse_signed<long long>(text).has_value()) << text;
  }
}

TEST(ParseIntegers, UnsignedTable) {
  EXPECT_EQ(parse_unsigned<unsigned long long>("18446744073709551615"),
            std::optional<unsigned long long>(UINT64_MAX));
  // "-0" is refused for its sign although its value would fit.
  for (const char* text : {"18446744073709551616", "-0", "+0", "0x10", ""}) {
    EXPECT_FALSE(parse_unsigned<unsigned long long>(text).has_value()) << text;
  }
}
