#pragma once

#include "common/clock.h"
#include "vault/crypto.h"

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace test_support {

// A fresh directory under the system temp dir, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

// Pins the core's wall clock for the life of the value.
class FixedClock {
public:
    explicit FixedClock(clock_util::TimePoint t);
    ~FixedClock();
    void set(clock_util::TimePoint t);
    void advance(std::chrono::nanoseconds d);
    [[nodiscard]] clock_util::TimePoint now() const;

private:
    struct State;
    State* state_;
};

// A key of 32 equal bytes: distinct, repeatable keys without a derivation.
crypto::SecretKey key_of(std::uint8_t fill);

// "2024-05-06T07:08:09Z"-style text to a time point; aborts the test on bad input.
clock_util::TimePoint at(const std::string& rfc3339);

// The whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The list a streamed listing stands for, as compact JSON: its pieces (JSON arrays, by place)
// laid end to end and taken in `order` (a JSON array of positions among them).
std::string streamed_list(const std::map<std::size_t, std::string>& pieces, const std::string& order);

}  // namespace test_support
