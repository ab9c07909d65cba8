#include "common/answer_frames.h"
#include "common/json.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What the page does with a framed answer: every line an array, joined in order.
json::Value rejoin(const std::string& framed) {
    json::Value joined = json::Value::array();
    for (const auto& line : lines_of(framed)) {
        auto piece = json::parse_strict(line);
        EXPECT_TRUE(piece && piece->is_array()) << line;
        if (!piece || !piece->is_array()) continue;
        for (auto& element : *piece) joined.push_back(std::move(element));
    }
    return joined;
}

TEST(AnswerFrames, SplitsArraysAtElementBoundariesAndRejoinsToTheSameValue) {
    struct Case {
        std::string text;
        std::size_t piece_bytes;
        std::size_t pieces;
    };
    const Case cases[] = {
        {R"([1,2,3])", 1, 3},
        {R"(["a},{b","c],[d","e\"],[\"f"])", 1, 3},
        {R"([{"t":"x\\","u":"}]"},{"t":"\\\"{","u":[1,[2,{"v":","}]]},{"t":"","u":null}])", 1, 3},
        {R"([{"n":1},{"n":2},{"n":3},{"n":4},{"n":5}])", 14, 3},
        {R"(["\u2028 \ud834\udd1e ñ",true,false,null,-1.5e3])", 1, 5},
        {"  [1,2]  ", 1, 2},
    };
    for (const auto& c : cases) {
        const auto framed = answer_frames::frame(c.text, c.piece_bytes);
        ASSERT_TRUE(framed) << c.text;
        EXPECT_EQ(lines_of(*framed).size(), c.pieces) << *framed;
        auto original = json::parse_strict(c.text);
        ASSERT_TRUE(original);
        EXPECT_EQ(rejoin(*framed), *original) << *framed;

        // The cuts name the brackets and the commas, so a piece can be served from the text
        // itself by writing its brackets over the commas around it.
        const auto cuts = answer_frames::cut(c.text, c.piece_bytes);
        ASSERT_TRUE(cuts) << c.text;
        ASSERT_EQ(cuts->commas.size() + 1, c.pieces) << c.text;
        json::Value joined = json::Value::array();
        std::size_t first = cuts->open;
        for (std::size_t i = 0; i < c.pieces; ++i) {
            const std::size_t last = i < cuts->commas.size() ? cuts->commas[i] : cuts->close;
            std::string piece = c.text.substr(first, last + 1 - first);
            piece.front() = '[';
            piece.back() = ']';
            auto parsed = json::parse_strict(piece);
            ASSERT_TRUE(parsed && parsed->is_array()) << piece;
            for (auto& element : *parsed) joined.push_back(std::move(element));
            first = last;
        }
        EXPECT_EQ(joined, *original) << c.text;

        // Given every comma between the elements, as a writer notes them, the cuts are the same
        // without reading the text.
        if (c.text.front() != '[') continue;
        const auto every = answer_frames::cut(c.text, 1);
        ASSERT_TRUE(every);
        const auto noted = answer_frames::cut_at(c.text, every->commas, c.piece_bytes);
        ASSERT_TRUE(noted) << c.text;
        EXPECT_EQ(std::tie(noted->open, noted->close, noted->commas), std::tie(cuts->open, cuts->close, cuts->commas))
            << c.text;
    }
}

TEST(AnswerFrames, NotedCommasThatAreNotTheTextsAreRefused) {
    struct Case {
        std::string text;
        std::vector<std::size_t> commas;
    };
    const Case cases[] = {
        {"[1,2,3]", {}},      // nothing noted
        {"[1,2,3]", {4, 2}},  // out of order
        {"[1,2,3]", {2, 2}},  // twice
        {"[1,2,3]", {3}},     // not a comma
        {"[1,2,3]", {6}},     // the closing bracket
        {"[1,2,3]", {9}},     // past the end
        {" [1,2]", {3}},      // not an array from its first byte
        {"[1,2] ", {2}},      // nor to its last
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(answer_frames::cut_at(c.text, c.commas, 1)) << c.text;
    }
}

TEST(AnswerFrames, LeavesOtherAnswersAsTheyAre) {
    struct Case {
        std::string text;
    };
    const Case cases[] = {
        {"[]"},
        {R"(["only one"])"},
        {R"([[1,2,3]])"},
        {"null"},
        {R"("a, b, c")"},
        {R"({"list":[1,2,3],"more":[4,5]})"},
        {"[1,\n2,3]"},
        {R"([1,2,"open)"},
        {R"([1,2,3)"},
        {R"([1,2] trailing)"},
        {""},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(answer_frames::frame(c.text, 1)) << c.text;
    }
}

TEST(AnswerFrames, PiecesGrowToTheirSizeBeforeACut) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) text += (i ? "," : "") + json::write(json::Value(std::string(100, 'a' + i % 26)));
    text += "]";
    const auto framed = answer_frames::frame(text, 4096);
    ASSERT_TRUE(framed);
    const auto lines = lines_of(*framed);
    ASSERT_GT(lines.size(), 20u);
    // Every piece but the last reaches the size, and none runs more than an element past it.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i + 1 < lines.size()) {
            EXPECT_GE(lines[i].size(), 4096u);
        }
        EXPECT_LT(lines[i].size(), 4096u + 110);
    }
    EXPECT_EQ(rejoin(*framed), *json::parse_strict(text));
}

TEST(AnswerFrames, AcceptHeaderNamesTheMediaType) {
    EXPECT_TRUE(answer_frames::accepted("application/x-tessarine-frames, application/json"));
    EXPECT_FALSE(answer_frames::accepted("application/json"));
    EXPECT_FALSE(answer_frames::accepted(""));
}

}  // namespace
