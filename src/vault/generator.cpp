/*
 * Builds random passwords and word passphrases, and scores the strength of a password. Both
 * builders take their draws from a RandomSource, so a scripted source makes their results
 * repeatable as long as the number and order of draws stay the same. strength is independent of
 * them: it adds points for length and character kinds, subtracts some for repetition, and maps the
 * total to a label and a colour.
 */
#include "vault/generator.h"

#include "vault/crypto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace embedded {
// word_list keeps views into these texts, so their bytes must stay in place for the whole run.
extern const std::string_view wordlist_en;
extern const std::string_view wordlist_es;
}  // namespace embedded

namespace generator {

namespace {

// Unbiased index below `size`: a draw is kept only when the low 32 bits of r × size fall below
// size × 2^k, the largest such product that fits in 32 bits; the index is the high 32 bits.
std::uint32_t uniform_below(RandomSource& rng, std::uint32_t size) {
    // `size` must not be 0, as the shift would then be 32. For 26 there are 27 leading zeros, so
    // zone is 26 × 2^27 and each index has exactly 2^27 accepted draws. About 81% of draws are
    // kept; the others are drawn again.
    const std::uint32_t zone = size << std::countl_zero(size);
    for (;;) {
        const std::uint64_t product = std::uint64_t{rng.next_u32()} * size;
        if (static_cast<std::uint32_t>(product) < zone) return static_cast<std::uint32_t>(product >> 32);
    }
}

// The lines are views into `text`, not copies. "a\r\n\nb" gives "a" and "b": one trailing '\r' is
// cut, blank lines are dropped, and a last line without '\n' still counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // Without a '\n' `end` is already the size, so end + 1 would reach past the text; the min
        // stops that and empties it, which ends the loop.
        text.remove_prefix(std::min(end + 1, text.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        const bool blank = std::all_of(line.begin(), line.end(), [](char c) {
            return c == ' ' || (c >= '\t' && c <= '\r');
        });
        if (!blank) lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::uint32_t SystemRandom::next_u32() {
    std::array<std::uint8_t, 4> bytes;
    crypto::random_bytes(bytes);
    // The bytes are taken in the machine's own order, which makes no difference for random ones.
    return std::bit_cast<std::uint32_t>(bytes);
}

RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

std::string generate(const GeneratorOptions& options, RandomSource& rng) {
    const std::pair<bool, std::string_view> classes[] = {
        {options.lower, LOWER}, {options.upper, UPPER}, {options.digits, DIGITS}, {options.symbols, SYMBOLS}};

    std::string pool;
    std::string result;
    // Drawing one character from each enabled class first guarantees that the class appears,
    // whatever the fill brings. With all four classes and length 2 the result therefore has four
    // characters.
    for (const auto& [enabled, set] : classes) {
        if (!enabled) continue;
        pool += set;
        result += set[uniform_below(rng, static_cast<std::uint32_t>(set.size()))];
    }
    // No class enabled: letters and digits serve as the pool, which also keeps the fill from
    // dividing by zero. Only a lower-case letter is guaranteed then.
    if (pool.empty()) {
        pool = std::string(LOWER) + std::string(UPPER) + std::string(DIGITS);
        result += LOWER[uniform_below(rng, static_cast<std::uint32_t>(LOWER.size()))];
    }

    // Limited while still 64 bits wide, so a huge request cannot be cut to an arbitrary size by
    // the cast.
    const std::size_t length = static_cast<std::size_t>(std::min(options.length, MAX_LENGTH));
    while (result.size() < length) result += pool[rng.next_u32() % pool.size()];

    // Without the shuffle the guaranteed characters would stand at the front in class order. i
    // runs from the last index down to 1 and swaps with a position from 0 to i, itself included,
    // so the bound passed to uniform_below is at least 2.
    for (std::size_t i = result.size(); i-- > 1;)
        std::swap(result[i], result[uniform_below(rng, static_cast<std::uint32_t>(i + 1))]);
    return result;
}

std::span<const std::string_view> word_list(std::string_view lang) {
    // Both lists are split on the first call, whichever language is asked for, and the returned
    // spans stay valid afterwards because the vectors never change.
    static const std::vector<std::string_view> english = split_lines(embedded::wordlist_en);
    static const std::vector<std::string_view> spanish = split_lines(embedded::wordlist_es);
    return lang == "en" ? english : spanish;
}

std::string generate_passphrase(std::uint64_t word_count, std::string_view separator,
                                std::string_view lang, RandomSource& rng) {
    const auto words = word_list(lang);
    const std::uint64_t n = std::clamp(word_count, MIN_WORDS, MAX_WORDS);
    std::string passphrase;
    for (std::uint64_t i = 0; i < n; ++i) {
        if (i > 0) passphrase += separator;
        passphrase += words[rng.next_u32() % words.size()];
    }
    return passphrase;
}

namespace {

constexpr std::string_view LABEL_EMPTY = "Vacía";
constexpr std::string_view COLOR_EMPTY = "#6e738d";

struct Band {
    int min_points;
    std::string_view label;
    std::string_view color;
};

// Highest band first; the last one takes everything below 30, negative points included.
constexpr Band BANDS[] = {
    {85, "Muy fuerte", "#8aadf4"},
    {70, "Fuerte", "#a6da95"},
    {50, "Moderada", "#eed49f"},
    {30, "Débil", "#f5a97f"},
    {std::numeric_limits<int>::min(), "Muy débil", "#ed8796"},
};

// Covers more than 0 to 9: a character such as ½ counts as numeric, so strength does not take it
// for a symbol.
bool is_numeric(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

// Length and kinds can give at most 50 points each, so the score lies between 0 and 100.
// "password1" gets 10 for its 9 bytes, 10 for lower case and 10 for the digit; 8 distinct
// characters out of 9 cost nothing, and 30 is just enough for "Débil".
PasswordStrength strength(std::string_view password) {
    // Returning here also keeps the ratio below from dividing by zero.
    if (password.empty()) return {0, std::string(LABEL_EMPTY), std::string(COLOR_EMPTY)};

    const std::size_t bytes = password.size();
    int points = 0;
    if (bytes >= 8) points += 10;
    if (bytes >= 12) points += 15;
    if (bytes >= 16) points += 15;
    if (bytes >= 20) points += 10;

    bool lower = false, upper = false, digit = false, other = false;
    std::unordered_set<UChar32> distinct;
    const auto* text = reinterpret_cast<const std::uint8_t*>(password.data());
    // ICU indexes with 32-bit integers, so at most INT32_MAX bytes are examined.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(bytes, INT32_MAX));
    for (std::int32_t i = 0; i < length;) {
        UChar32 c;
        // Advances i by a whole character. An ill-formed sequence yields U+FFFD, which is neither
        // alphabetic nor numeric and so counts as `other`.
        U8_NEXT_OR_FFFD(text, i, length, c);
        distinct.insert(c);
        lower = lower || u_hasBinaryProperty(c, UCHAR_LOWERCASE);
        upper = upper || u_hasBinaryProperty(c, UCHAR_UPPERCASE);
        digit = digit || (c >= '0' && c <= '9');
        other = other || !(u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c));
    }
    if (lower) points += 10;
    if (upper) points += 10;
    if (digit) points += 10;
    if (other) points += 20;

    const double ratio = static_cast<double>(distinct.size()) / static_cast<double>(bytes);
    if (ratio < 0.4) points -= 25;
    else if (ratio < 0.6) points -= 10;

    // Always finds a band, because the last minimum is the smallest int; without that entry the
    // dereference could hit the end.
    const Band& band = *std::find_if(std::begin(BANDS), std::end(BANDS),
                                     [points](const Band& b) { return points >= b.min_points; });
    // "aaaaaaaa" earns 20 and loses 25 for its ratio of 1/8. The band is chosen with -5, and only
    // the reported score is raised to 0.
    return {static_cast<std::uint32_t>(std::max(points, 0)), std::string(band.label), std::string(band.color)};
}

}  // namespace generator
