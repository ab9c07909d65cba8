#include "common/json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// An object of `count` members "k0", "k1", … with `extra` appended as a last member.
std::string wide_object(int count, const std::string& extra = "") {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    if (extra.empty()) text.pop_back();
    else text += extra;
    return text + "}";
}

TEST(JsonParseStrict, ReadsAndRefuses) {
    struct Case {
        std::string input;
        std::optional<std::string> written;  // compact form of the value; nullopt: refused
        std::string error_part = {};
    };
    const Case cases[] = {
        {R"( {"b": 1, "a": [true, null, "x"]} )", R"({"b":1,"a":[true,null,"x"]})"},
        {R"({"a":{"k":1},"b":{"k":2}})", R"({"a":{"k":1},"b":{"k":2}})"},  // same key in sibling objects
        {R"([{"k":1},{"k":2}])", R"([{"k":1},{"k":2}])"},
        {R"({"title":"a","title":"b"})", std::nullopt, "duplicate field `title`"},
        {R"({"outer":{"x":1,"y":2,"x":3}})", std::nullopt, "duplicate field `x`"},
        {R"([1,{"a":1,"a":1}])", std::nullopt, "duplicate field `a`"},
        {R"({"a":1} x)", std::nullopt, " at line 1 column 9"},
        {"", std::nullopt, "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        {"\"\xff\"", std::nullopt, "UTF-8"},
        {"{\"a\":1,\n}", std::nullopt, " at line 2 column 1"},
        {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
        {std::string(129, '[') + std::string(129, ']'), std::nullopt, "recursion limit exceeded"},
        // Wide objects: repeats found early, late and across the whole width, order kept.
        {wide_object(300), wide_object(300)},
        {wide_object(300, R"("k299":0)"), std::nullopt, "duplicate field `k299`"},
        {wide_object(300, R"("k0":0)"), std::nullopt, "duplicate field `k0`"},
        {wide_object(31, R"("k30":0)"), std::nullopt, "duplicate field `k30`"},
        {wide_object(32, R"("k31":0)"), std::nullopt, "duplicate field `k31`"},
        {wide_object(33, R"("k5":0)"), std::nullopt, "duplicate field `k5`"},
        {"[" + wide_object(100) + "," + wide_object(100) + "]", "[" + wide_object(100) + "," + wide_object(100) + "]"},
        {"{\"a\":" + wide_object(100, R"("k7":{"k7":1})") + "}", std::nullopt, "duplicate field `k7`"},
        {R"({"k":{"k":{"k":1}},"j":2})", R"({"k":{"k":{"k":1}},"j":2})"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_strict(c.input);
        if (c.written) {
            ASSERT_TRUE(v) << c.input << ": " << v.error();
            EXPECT_EQ(json::write(*v), *c.written);
        } else {
            ASSERT_FALSE(v) << c.input;
            EXPECT_NE(v.error().find(c.error_part), std::string::npos) << v.error();
            EXPECT_EQ(v.error().find("[json.exception"), std::string::npos) << v.error();
        }
    }
}

TEST(JsonParseStrict, TellsIntegersFromFractions) {
    struct Case {
        std::string_view input;
        bool integer;
    };
    const Case cases[] = {{"5", true}, {"-5", true}, {"0", true}, {"18446744073709551615", true},
                          {"5.0", false}, {"5e0", false}, {"1E2", false}, {"-0.5", false}};
    for (const auto& c : cases) {
        auto v = json::parse_strict(c.input);
        ASSERT_TRUE(v) << c.input;
        EXPECT_EQ(v->is_number_integer(), c.integer) << c.input;
        EXPECT_EQ(v->is_number_float(), !c.integer) << c.input;
    }
}

TEST(JsonWrite, EscapesTheStandardWay) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"contraseña ✓ 😀", "\"contraseña ✓ 😀\""},
        {"\u2028", "\"\u2028\""},
    };
    for (const auto& c : cases) EXPECT_EQ(json::write(json::Value(c.text)), c.written) << c.written;
}

TEST(JsonWrite, OrderedKeepsInsertionSortedUsesByteOrder) {
    json::Value ordered = json::Value::object();
    json::SortedValue sorted = json::SortedValue::object();
    for (const char* key : {"b", "é", "a", "B", "_"}) {
        ordered[key] = 1;
        sorted[key] = 1;
    }
    EXPECT_EQ(json::write(ordered), R"({"b":1,"é":1,"a":1,"B":1,"_":1})");
    EXPECT_EQ(json::write(sorted), R"({"B":1,"_":1,"a":1,"b":1,"é":1})");
    EXPECT_EQ(json::write(json::Value::array()), "[]");
    EXPECT_EQ(json::write(json::Value(nullptr)), "null");
}

TEST(JsonTypedReads, AcceptOnlyTheirKind) {
    struct Case {
        std::string input;
        std::string i64;  // value or error text
        std::string u64;
    };
    const Case cases[] = {
        {"5", "5", "5"},
        {"-5", "-5", "invalid value: integer `-5`, expected u64"},
        {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
        {"-9223372036854775808", "-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
        {"5.0", "invalid type: floating point `5.0`, expected i64", "invalid type: floating point `5.0`, expected u64"},
        {R"("5")", R"(invalid type: string "5", expected i64)", R"(invalid type: string "5", expected u64)"},
        {"null", "invalid type: null, expected i64", "invalid type: null, expected u64"},
        {"true", "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected u64"},
    };
    for (const auto& c : cases) {
        auto v = json::parse_strict(c.input);
        ASSERT_TRUE(v) << c.input;
        auto i = json::to_i64(*v);
        EXPECT_EQ(i ? std::to_string(*i) : i.error(), c.i64) << c.input;
        auto u = json::to_u64(*v);
        EXPECT_EQ(u ? std::to_string(*u) : u.error(), c.u64) << c.input;
    }
}

TEST(JsonTypedReads, StringsBoolsAndMembers) {
    auto v = json::parse_strict(R"({"s":"x","b":false,"n":null,"a":[],"o":{}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::to_string(*json::member(*v, "s")).value(), "x");
    EXPECT_EQ(json::to_bool(*json::member(*v, "b")).value(), false);
    EXPECT_EQ(json::to_string(*json::member(*v, "n")).error(), "invalid type: null, expected a string");
    EXPECT_EQ(json::to_string(*json::member(*v, "a")).error(), "invalid type: sequence, expected a string");
    EXPECT_EQ(json::to_bool(*json::member(*v, "o")).error(), "invalid type: map, expected a boolean");
    EXPECT_EQ(json::member(*v, "missing"), nullptr);
    EXPECT_EQ(json::member(*json::member(*v, "s"), "s"), nullptr);
}

}  // namespace
