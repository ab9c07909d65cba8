#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace generator {

struct GeneratorOptions {
    std::uint64_t length = 0;
    bool upper = false;
    bool lower = false;
    bool digits = false;
    bool symbols = false;
};

// Longer requests are generated at this length: an unbounded one would exhaust memory on the
// command thread, and the interface never asks for more than a few dozen characters.
inline constexpr std::uint64_t MAX_LENGTH = 4096;

inline constexpr std::string_view LOWER = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view UPPER = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view DIGITS = "0123456789";
inline constexpr std::string_view SYMBOLS = "!@#$%^&*()-_=+[]{}|;:,.<>?";

inline constexpr std::uint64_t MIN_WORDS = 2;
inline constexpr std::uint64_t MAX_WORDS = 10;

// Where the generator's draws come from; tests inject a scripted one.
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual std::uint32_t next_u32() = 0;
};

// Draws from crypto::random_bytes, the process's one secure generator.
class SystemRandom final : public RandomSource {
public:
    std::uint32_t next_u32() override;
};

RandomSource& system_random();

// One character of every enabled class, filled up to `length` from the pool and shuffled.
// Never fails; the result is longer than `length` when fewer characters than classes are asked.
std::string generate(const GeneratorOptions& options, RandomSource& rng = system_random());

// The built-in list for `lang`: English for exactly "en", Spanish for anything else.
std::span<const std::string_view> word_list(std::string_view lang);

// 2 to 10 words (`word_count` is clamped into that range) joined by `separator`.
std::string generate_passphrase(std::uint64_t word_count, std::string_view separator,
                                std::string_view lang, RandomSource& rng = system_random());

struct PasswordStrength {
    std::uint32_t score = 0;
    std::string label;
    std::string color;
};

PasswordStrength strength(std::string_view password);

}  // namespace generator
