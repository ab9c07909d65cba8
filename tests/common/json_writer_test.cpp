#include "common/json.h"
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

// The writer must give byte for byte what the tree writer gives, escapes and replaced
// invalid UTF-8 included, or the page would see a different list after the switch.
TEST(JsonWriter, QuotesTextExactlyAsTheTreeWriter) {
    struct Case {
        std::string text;
    };
    const Case cases[] = {
        {""},
        {"plain ascii / with slash"},
        {"quote \" backslash \\ end"},
        {"\b\t\n\f\r"},
        {std::string("\x00\x01\x1f\x7f", 4)},
        {"Vacía ñ € 𝄞"},
        {"\xc3"},                  // truncated two-byte sequence
        {"a\xc0\xaf" "b"},         // overlong
        {"\xed\xa0\x80"},          // surrogate
        {"\xf4\x90\x80\x80"},      // above U+10FFFF
        {"ok \xe2\x82 then more"},  // truncated three-byte sequence in the middle
        {"\xff\xfe"},
        {"a\"b\\c\xff d"},     // invalid after escapes were written (found by fuzzing)
    };
    for (const auto& c : cases) {
        std::string quoted;
        json::append_quoted(quoted, c.text);
        EXPECT_EQ(quoted, json::write(json::Value(c.text))) << testing::PrintToString(c.text);
    }
}

TEST(JsonWriter, RandomBytesQuoteAsTheTreeWriter) {
    std::mt19937 random(20261217);
    // Bytes drawn mostly from the interesting ranges: controls, quotes, UTF-8 leads and tails.
    const std::string alphabet = std::string("\x00\x01\x1f \"\\/aZ~\x7f\x80\xbf\xc2\xc3\xdf\xe0\xed\xef\xf0\xf4\xf5\xff", 23);
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 12, '\0');
        for (char& c : text) c = alphabet[random() % alphabet.size()];
        std::string quoted;
        json::append_quoted(quoted, text);
        ASSERT_EQ(quoted, json::write(json::Value(text))) << testing::PrintToString(text);
    }
}

TEST(JsonWriter, PlacesCommasAndNestsLikeTheTree) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    w.begin_object();
    w.field("id", std::int64_t{-7});
    w.field("name", std::string("x"));
    w.field("gone", std::optional<std::string>());
    w.field("flag", true);
    w.key("list");
    w.begin_array();
    w.end_array();
    w.key("tree");
    w.value(json::Value::parse(R"({"b":1,"a":[null]})"));
    w.end_object();
    w.begin_object();
    w.end_object();
    w.raw("42");
    w.end_array();
    EXPECT_EQ(out, R"([{"id":-7,"name":"x","gone":null,"flag":true,"list":[],"tree":{"b":1,"a":[null]}},{},42])");
}

}  // namespace
