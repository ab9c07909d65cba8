/*
 * Gives tests a temporary directory, a wall clock they control, and small helpers for keys, times,
 * files and streamed lists. The clock works through a hook: while a FixedClock lives, the core's
 * time calls read a mutex-guarded state that set and advance change, and the destructor removes
 * the hook.
 */
#include "test_support.h"

#include "common/json.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace test_support {

TempDir::TempDir() {
    // mkdtemp needs the six trailing X's and overwrites them in this buffer, so pattern holds the
    // real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarine-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code, remove_all reports a failed removal instead of throwing, which would end
    // the program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

struct FixedClock::State {
    std::mutex mutex;
    clock_util::TimePoint t;
};

FixedClock::FixedClock(clock_util::TimePoint t) : state_(new State{{}, t}) {
    clock_util::set_now_for_testing([s = state_] {
        std::lock_guard lock(s->mutex);
        return s->t;
    });
}

FixedClock::~FixedClock() {
    // The hook has to go before the state, or its captured pointer would dangle.
    clock_util::set_now_for_testing(nullptr);
    delete state_;
}

void FixedClock::set(clock_util::TimePoint t) {
    std::lock_guard lock(state_->mutex);
    state_->t = t;
}

void FixedClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(state_->mutex);
    state_->t += d;
}

clock_util::TimePoint FixedClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->t;
}

clock_util::TimePoint at(const std::string& text) {
    auto t = clock_util::parse_rfc3339(text);
    if (!t) throw std::invalid_argument("bad time text in test: " + text);
    return *t;
}

crypto::SecretKey key_of(std::uint8_t fill) {
    std::array<std::uint8_t, crypto::KEY_LEN> raw;
    raw.fill(fill);
    return crypto::SecretKey(raw);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Pieces must be numbered from 0 without gaps, or at() throws. With pieces ["a","b"] and ["c"],
// order [2,0,1] gives ["c","a","b"].
std::string streamed_list(const std::map<std::size_t, std::string>& pieces, const std::string& order) {
    json::Value entries = json::Value::array();
    for (std::size_t index = 0; index < pieces.size(); ++index) {
        const json::Value piece = json::parse_strict(pieces.at(index)).value();
        for (const auto& entry : piece) entries.push_back(entry);
    }
    const json::Value positions = json::parse_strict(order).value();
    json::Value list = json::Value::array();
    for (const auto& position : positions) list.push_back(entries.at(position.get<std::size_t>()));
    return positions.size() == entries.size() ? json::write(list) : "(not every entry once)";
}

}  // namespace test_support
