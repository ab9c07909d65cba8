/*
 * Tests password generation, passphrases, the embedded word lists and the strength score.
 * Generators take their randomness from a RandomSource, so a scripted source can fix the exact
 * result and the number of draws used, while a seeded one feeds checks over many results.
 * Passwords use two ways of turning a draw into an index: an unbiased pick with rejection for
 * required characters and the shuffle, and a plain modulo for the fill. Passphrases use the modulo
 * alone. The helpers pick and first_rejected compute draws for the unbiased way, so they must
 * match the generator's arithmetic.
 */
#include "vault/generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unicode/utf8.h>

namespace embedded {
// A namespace-level const has internal linkage by default; extern makes these names refer to the
// lists defined in another translation unit.
extern const std::string_view wordlist_en;
extern const std::string_view wordlist_es;
}  // namespace embedded

namespace {

using generator::GeneratorOptions;

// Hands out a fixed list of draws and fails the test when asked for one more.
class ScriptedRandom final : public generator::RandomSource {
public:
    explicit ScriptedRandom(std::vector<std::uint32_t> draws) : draws_(std::move(draws)) {}
    // ADD_FAILURE does not stop the test, so a value must still be returned. Zero is accepted by
    // the unbiased pick, so a rejection loop ends instead of spinning.
    std::uint32_t next_u32() override {
        if (next_ >= draws_.size()) {
            ADD_FAILURE() << "more draws than scripted";
            return 0;
        }
        return draws_[next_++];
    }
    // Catches the opposite error to next_u32: a generator that used fewer draws than the script
    // holds.
    [[nodiscard]] bool exhausted() const { return next_ == draws_.size(); }

private:
    std::vector<std::uint32_t> draws_;
    std::size_t next_ = 0;
};

// Reproducible draws for structural checks over many results.
class SeededRandom final : public generator::RandomSource {
public:
    explicit SeededRandom(std::uint32_t seed) : engine_(seed) {}
    // The standard fixes the output sequence of mt19937, so a seed gives the same draws on every
    // platform. The cast is needed because its result type may be wider than 32 bits.
    std::uint32_t next_u32() override { return static_cast<std::uint32_t>(engine_()); }

private:
    std::mt19937 engine_;
};

// The smallest draw that the unbiased pick maps to `index` below `size` (always accepted).
std::uint32_t pick(std::uint32_t index, std::uint32_t size) {
    // The pick takes the high 32 bits of draw × size as the index, so this is index × 2^32 / size
    // rounded up. For pick(7, 10) that is 3006477108; times 10 it has high part 7 and low part 8.
    // The low part is always below size, hence under the rejection zone.
    return static_cast<std::uint32_t>(((std::uint64_t{index} << 32) + size - 1) / size);
}

// The first draw the unbiased pick rejects for `size`: r × size lands exactly on the zone.
std::uint32_t first_rejected(std::uint32_t size) { return std::uint32_t{1} << std::countl_zero(size); }

// For a small size the low half of this draw × size is 2^32 - size, which lies above the zone. The
// modulo paths accept it as an ordinary draw, which the fill and passphrase tests rely on.
constexpr std::uint32_t ALWAYS_REJECTED = 0xFFFFFFFF;

TEST(Generate, ExactDrawsForDigitsOnly) {
    // Required digit: two rejected draws, then 7. Fill: plain modulo. Shuffle: i = 2, then i = 1.
    ScriptedRandom rng({ALWAYS_REJECTED, first_rejected(10), pick(7, 10),
                        13, 24,
                        pick(0, 3),
                        first_rejected(2), pick(1, 2)});
    // The required 7 comes first, then 13 mod 10 = 3 and 24 mod 10 = 4 give "734". Swapping
    // positions 2 and 0 makes "437"; the draw for i = 1 is rejected once and then swaps position 1
    // with itself.
    EXPECT_EQ(generator::generate({.length = 3, .digits = true}, rng), "437");
    EXPECT_TRUE(rng.exhausted());
}

TEST(Generate, RejectionZoneBoundaryIsExclusive) {
    struct Case { std::uint32_t size; std::uint32_t zone_draws; };
    // Just below the zone is accepted as index 0; exactly on it is rejected.
    const Case cases[] = {{26, 1u << 27}, {10, 1u << 28}};
    // For size 10 the zone is 10 × 2^28. The draw 2^28 - 1 stays 10 below it and gives index 0;
    // the draw 2^28 hits it and forces a second draw. Length 1 needs neither fill nor shuffle, so
    // nothing else consumes draws.
    for (const auto& c : cases) {
        EXPECT_EQ(first_rejected(c.size), c.zone_draws);
        const GeneratorOptions only = c.size == 10 ? GeneratorOptions{.length = 1, .digits = true}
                                                   : GeneratorOptions{.length = 1, .lower = true};
        ScriptedRandom below({c.zone_draws - 1});
        EXPECT_EQ(generator::generate(only, below), c.size == 10 ? "0" : "a");
        ScriptedRandom at({c.zone_draws, pick(c.size - 1, c.size)});
        EXPECT_EQ(generator::generate(only, at), c.size == 10 ? "9" : "z");
        EXPECT_TRUE(at.exhausted());
    }
}

// Designated initializers must follow the order in which the fields are declared, upper before
// lower, yet the characters are drawn lower first. The field order therefore says nothing about
// the draw order.
TEST(Generate, RequiredCharactersInClassOrderThenShuffled) {
    // Lower, upper, digit, symbol are drawn in that order; length 2 adds nothing.
    ScriptedRandom rng({pick(1, 26), pick(2, 26), pick(3, 10), pick(4, 26),
                        pick(0, 4), pick(0, 3), pick(1, 2)});
    // "bC3%" → swap 3↔0 "%C3b" → swap 2↔0 "3C%b" → swap 1↔1.
    EXPECT_EQ(generator::generate({.length = 2, .upper = true, .lower = true, .digits = true, .symbols = true}, rng),
              "3C%b");
    EXPECT_TRUE(rng.exhausted());
}

TEST(Generate, NoClassFallsBackToLettersAndDigitsWithOneSmallLetter) {
    // Length 0 still yields one character: with no class enabled, one small letter is required.
    ScriptedRandom single({pick(25, 26)});
    EXPECT_EQ(generator::generate({.length = 0}, single), "z");
    EXPECT_TRUE(single.exhausted());

    // Fill draws are never rejected: the largest draw picks pool[2^32 - 1 mod 62].
    const std::string pool = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Draws 'a', then 4294967295 mod 62 = 3 for 'd', and the last draw leaves both in place, so
    // the result is "ad".
    ScriptedRandom two({pick(0, 26), ALWAYS_REJECTED, pick(1, 2)});
    const std::string expected{'a', pool[ALWAYS_REJECTED % 62]};
    EXPECT_EQ(generator::generate({.length = 2}, two), expected);
    EXPECT_TRUE(two.exhausted());
}

TEST(Generate, StructureOverManyDraws) {
    const std::string_view sets[] = {generator::LOWER, generator::UPPER, generator::DIGITS, generator::SYMBOLS};
    SeededRandom rng(20240506);
    // The four mask bits stand for lower, upper, digits and symbols in the order of sets, so index
    // c means the same class in sets and in enabled.
    for (unsigned mask = 0; mask < 16; ++mask) {
        const GeneratorOptions base{.upper = (mask & 2) != 0, .lower = (mask & 1) != 0,
                                    .digits = (mask & 4) != 0, .symbols = (mask & 8) != 0};
        const bool enabled[] = {base.lower, base.upper, base.digits, base.symbols};
        // Each enabled class contributes one required character, which sets a floor on the length.
        // Mask 11 enables lower, upper and symbols, so length 0 gives 3 characters and length 16
        // gives 16.
        const std::size_t required = mask == 0 ? 1 : static_cast<std::size_t>(std::popcount(mask));
        std::string pool;
        for (int c = 0; c < 4; ++c)
            if (enabled[c] || (mask == 0 && c < 3)) pool += sets[c];

        for (std::uint64_t length : {0, 1, 2, 3, 4, 6, 16, 64}) {
            for (int round = 0; round < 50; ++round) {
                GeneratorOptions options = base;
                options.length = length;
                const std::string out = generator::generate(options, rng);
                SCOPED_TRACE(testing::Message() << "mask " << mask << " length " << length << ": " << out);
                // Fatal, unlike the checks after it: a wrong size ends the test here instead of
                // repeating the failure through all the rounds.
                ASSERT_EQ(out.size(), std::max<std::size_t>(length, required));
                EXPECT_EQ(out.find_first_not_of(pool), std::string::npos);
                for (int c = 0; c < 4; ++c) {
                    if (!enabled[c]) continue;
                    EXPECT_NE(out.find_first_of(sets[c]), std::string::npos);
                }
                // With mask 0 the loop above skips all four classes, so the guaranteed small
                // letter needs its own check.
                if (mask == 0) {
                    EXPECT_NE(out.find_first_of(generator::LOWER), std::string::npos);
                }
            }
        }
    }
}

// Without the shuffle each class would stay at the position where it was drawn and only 4 pairs
// would be seen.
TEST(Generate, ShuffleMovesRequiredCharactersEverywhere) {
    // With only required characters, each class must reach each position over many draws.
    SeededRandom rng(7);
    std::set<std::pair<char, std::size_t>> seen;
    for (int round = 0; round < 400; ++round) {
        const std::string out = generator::generate({.length = 0, .upper = true, .lower = true, .digits = true, .symbols = true}, rng);
        for (std::size_t i = 0; i < out.size(); ++i) {
            // A character in none of the first three sets counts as a symbol; that the output
            // stays within the pool is checked in the test before.
            const char kind = generator::LOWER.find(out[i]) != std::string_view::npos   ? 'l'
                              : generator::UPPER.find(out[i]) != std::string_view::npos ? 'u'
                              : generator::DIGITS.find(out[i]) != std::string_view::npos ? 'd'
                                                                                         : 's';
            seen.insert({kind, i});
        }
    }
    // Four classes times four positions.
    EXPECT_EQ(seen.size(), 16u);
}

// The length is a 64-bit number, so a huge request must be cut down before memory is reserved or
// loops run. No source is passed here, and only the size is compared because the characters vary.
TEST(Generate, LengthIsCappedAtMaximum) {
    struct Case { std::uint64_t length; std::size_t expected; };
    const Case cases[] = {{generator::MAX_LENGTH, 4096},
                          {generator::MAX_LENGTH + 1, 4096},
                          {std::numeric_limits<std::uint64_t>::max(), 4096}};
    for (const auto& c : cases) {
        const std::string out = generator::generate({.length = c.length, .lower = true, .digits = true});
        EXPECT_EQ(out.size(), c.expected) << c.length;
    }
}

// Returns views into text, which must outlive them. A final newline adds no empty last line:
// "a\nb\n" gives two lines. An empty line in the middle would be kept as an empty view.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return lines;
}

// U8_NEXT advances i and sets c negative on ill-formed UTF-8. Returning 0 then makes the caller's
// lower bound of two code points fail, so this doubles as a validity check.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (std::int32_t i = 0, len = static_cast<std::int32_t>(s.size()); i < len;) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, len, c);
        if (c < 0) return 0;
        ++n;
    }
    return n;
}

TEST(WordLists, EnglishIsTheLargeDiceList) {
    const std::string_view text = embedded::wordlist_en;
    EXPECT_EQ(text.size(), 62144u);
    ASSERT_TRUE(text.ends_with('\n'));
    const auto lines = lines_of(text);
    // Fatal, because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(lines.size(), 7776u);
    EXPECT_EQ(lines.front(), "abacus");
    EXPECT_EQ(lines.back(), "zoom");
    EXPECT_EQ(std::set<std::string_view>(lines.begin(), lines.end()).size(), 7776u);
    std::size_t hyphenated = 0;
    for (auto w : lines) {
        EXPECT_GE(w.size(), 3u) << w;
        EXPECT_LE(w.size(), 9u) << w;
        EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string_view::npos) << w;
        hyphenated += w.find('-') != std::string_view::npos;
    }
    EXPECT_EQ(hyphenated, 4u);
    // The order is compared too, since a draw selects a word by its index and a reordered list
    // would change the scripted passphrases.
    EXPECT_TRUE(std::ranges::equal(generator::word_list("en"), lines));
}

TEST(WordLists, SpanishIsDistinctSortedUtf8Lines) {
    const std::string_view text = embedded::wordlist_es;
    ASSERT_TRUE(text.ends_with('\n'));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 7776u);
    // Comparing string_view treats each char as unsigned, so a word starting with an accented
    // letter (lead byte 0xC3) sorts after those starting with an ASCII letter. Sorting the list by
    // Spanish collation would break this.
    EXPECT_TRUE(std::ranges::is_sorted(lines));  // byte order
    EXPECT_EQ(std::set<std::string_view>(lines.begin(), lines.end()).size(), 7776u);
    for (auto w : lines) {
        const auto n = code_points(w);
        EXPECT_GE(n, 2u) << w;
        EXPECT_LE(n, 20u) << w;
        // A file saved with CRLF line ends would leave a '\r' at the end of each word.
        EXPECT_EQ(w.find('\r'), std::string_view::npos) << w;
    }
    EXPECT_TRUE(std::ranges::equal(generator::word_list("es"), lines));
}

TEST(Passphrase, WordCountIsClampedToTwoThroughTen) {
    struct Case { std::uint64_t asked; std::size_t words; };
    const Case cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {7, 7}, {10, 10}, {11, 10}, {1000, 10},
                          {std::numeric_limits<std::uint64_t>::max(), 10}};
    SeededRandom rng(99);
    for (const auto& c : cases) {
        for (std::string_view lang : {"en", "es"}) {
            const std::string out = generator::generate_passphrase(c.asked, " :: ", lang, rng);
            std::size_t words = 1;
            // Counts separators and adds one, so a result with two " :: " holds three words. The
            // step of 4 is the separator's length.
            for (auto pos = out.find(" :: "); pos != std::string::npos; pos = out.find(" :: ", pos + 4)) ++words;
            EXPECT_EQ(words, c.words) << c.asked << " " << lang << ": " << out;
        }
    }
}

// Only the exact, case-sensitive tag "en" chooses English; anything else, even "en-US" or an empty
// tag, gets the Spanish list.
TEST(Passphrase, LanguageChoosesListAndDrawsUsePlainModulo) {
    struct Case { std::string_view lang; bool english; };
    const Case cases[] = {{"en", true}, {"EN", false}, {"en-US", false}, {"es", false}, {"", false}, {"fr", false}};
    for (const auto& c : cases) {
        const auto words = generator::word_list(c.lang);
        EXPECT_EQ(words.front(), c.english ? "abacus" : lines_of(embedded::wordlist_es).front()) << c.lang;
        // There is no rejection here: 7777 mod 7776 is 1, and 4294967295 mod 7776 is 2559. Four
        // words must use exactly four draws.
        ScriptedRandom rng({0, 7775, 7776 + 1, ALWAYS_REJECTED});
        const std::string expected = std::string(words[0]) + "-" + std::string(words[7775]) + "-" +
                                     std::string(words[1]) + "-" + std::string(words[ALWAYS_REJECTED % 7776]);
        EXPECT_EQ(generator::generate_passphrase(4, "-", c.lang, rng), expected) << c.lang;
        EXPECT_TRUE(rng.exhausted());
    }
    ScriptedRandom english({0, 7775, 1});
    // Spells the words out, so this check does not depend on word_list the way the expected text
    // above does.
    EXPECT_EQ(generator::generate_passphrase(3, "-", "en", english), "abacus-zoom-abdomen");
}

TEST(Passphrase, SeparatorIsInsertedWholeBetweenWordsOnly) {
    struct Case { std::string_view separator; std::string_view expected; };
    const Case cases[] = {{"", "abacusabdomenabdominal"},
                          {"-", "abacus-abdomen-abdominal"},
                          {" ~ ", "abacus ~ abdomen ~ abdominal"},
                          {"ñ", "abacusñabdomenñabdominal"}};
    for (const auto& c : cases) {
        ScriptedRandom rng({0, 1, 2});
        EXPECT_EQ(generator::generate_passphrase(3, c.separator, "en", rng), c.expected);
    }
}

TEST(Passphrase, SpanishWordsKeepTheirAccents) {
    const auto words = generator::word_list("es");
    // The byte 0xC3 starts the UTF-8 form of á, é, í, ó, ú and ñ, so finding it finds a word with
    // such a letter.
    const auto accented = std::ranges::find_if(words, [](std::string_view w) { return w.find("\xc3") != w.npos; });
    ASSERT_NE(accented, words.end());
    // The position of the word found serves as its draw, because a draw below the list size is its
    // own index.
    ScriptedRandom rng({static_cast<std::uint32_t>(accented - words.begin()), 0});
    EXPECT_EQ(generator::generate_passphrase(2, " ", "es", rng), std::string(*accented) + " " + std::string(words[0]));
}

// The rows add up like this: 10, 25, 40 or 50 points from 8, 12, 16 or 20 bytes; 10 each for
// lower, upper and digit; 20 for a symbol. Distinct characters divided by bytes cost 25 points
// below 0.4 and 10 below 0.6. So "Abcdefghij1!" is 25 + 30 + 20 = 75, and negative sums become 0.
// The empty password has a label of its own, though "aaaaaaaa" also scores 0.
TEST(Strength, Table) {
    struct Case { std::string_view password; std::uint32_t score; std::string_view label; std::string_view color; };
    const Case cases[] = {
        {"", 0, "Vacía", "#6e738d"},
        {"aaaaaaaa", 0, "Muy débil", "#ed8796"},             // 10 + 10 - 25 = -5
        {"abcdefgh", 20, "Muy débil", "#ed8796"},
        {"Abcdefg1", 40, "Débil", "#f5a97f"},
        {"Abcdefghij1!", 75, "Fuerte", "#a6da95"},
        {"Abcdefghijklmnopqr1!", 100, "Muy fuerte", "#8aadf4"},
        {"ñññññññ", 10, "Muy débil", "#ed8796"},             // 14 bytes: 25 + 10 - 25
        {"aabbccdd", 10, "Muy débil", "#ed8796"},            // ratio 0.5: -10
        {"abc", 10, "Muy débil", "#ed8796"},                 // short: only the class
        {"1234567", 10, "Muy débil", "#ed8796"},
        // Band edges on the raw points.
        {"abcdefg1", 30, "Débil", "#f5a97f"},
        {"Abcdefg!", 50, "Moderada", "#eed49f"},
        {"abcdefghijklmno!", 70, "Fuerte", "#a6da95"},
        // Raw 85 cannot occur: the nearest sums are 80 and 90.
        {"Abcdefghijklmnopqrs1", 80, "Fuerte", "#a6da95"},
        {"Abcdefghijklmn1!", 90, "Muy fuerte", "#8aadf4"},
        {"Aa1!Aa1!Aa1!Aa1!Aa1!", 75, "Fuerte", "#a6da95"},  // 50 + 50 - 25
        // Variety edges: exactly 0.4 and 0.6 fall into the milder band.
        {"aabbccddaa", 10, "Muy débil", "#ed8796"},          // 4 / 10
        {"aaabbbccca", 0, "Muy débil", "#ed8796"},           // 3 / 10: -5
        {"abcdefabcd", 20, "Muy débil", "#ed8796"},          // 6 / 10
        {"abcdefgabcde", 25, "Muy débil", "#ed8796"},        // 7 / 12 < 0.6: 25 + 10 - 10
        // Unicode classes; length in bytes.
        {"ÀÉÎÕÜ", 10, "Muy débil", "#ed8796"},               // 10 bytes, upper, 5 / 10
        {"αβγδεζηθ", 40, "Débil", "#f5a97f"},                // 16 bytes, lower, 8 / 16
        {"abcdefg²", 20, "Muy débil", "#ed8796"},            // superscript two is numeric
        {"abcdefg٣", 20, "Muy débil", "#ed8796"},            // Arabic-Indic three is not a digit here
        {"abc defg", 40, "Débil", "#f5a97f"},                // space counts as a symbol
        {"abcdefg😀", 40, "Débil", "#f5a97f"},               // 11 bytes, 8 / 11
        {"漢字漢字", 0, "Muy débil", "#ed8796"},             // 12 bytes, 2 distinct: 25 - 25
    };
    for (const auto& c : cases) {
        const auto s = generator::strength(c.password);
        EXPECT_EQ(s.score, c.score) << c.password;
        EXPECT_EQ(s.label, c.label) << c.password;
        EXPECT_EQ(s.color, c.color) << c.password;
    }
}

}  // namespace
