#include "backend_fixture.h"
#include "command_host.h"
#include "test_support.h"
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using test_support::CommandHost;

namespace {

constexpr std::uint8_t MASK = 0xA5;

// A key the test derives on its own and holds only masked, so that the scan finds copies the
// program left behind and never the test's own.
struct MaskedKey {
    std::array<std::uint8_t, 32> masked{};
};

std::vector<std::uint8_t> base64_bytes(const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
}

MaskedKey derive_masked(const std::string& password, const std::string& salt_b64) {
    MaskedKey key;
    const auto salt = base64_bytes(salt_b64);
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 600'000, EVP_sha256(), 32, key.masked.data()),
              1);
    for (auto& b : key.masked) b ^= MASK;
    return key;
}

bool matches_at(const std::uint8_t* at, const MaskedKey& key) {
    for (std::size_t i = 1; i < key.masked.size(); ++i)
        if ((at[i] ^ MASK) != key.masked[i]) return false;
    return true;
}

// Copies of `key` in the writable memory of this process, read through /proc/self/mem so that
// unreadable pages are skipped instead of faulting. The read buffer is a mapping of its own,
// left out of the scan.
std::size_t copies_in_memory(const MaskedKey& key) {
    constexpr std::size_t CHUNK = 1 << 20;
    constexpr std::size_t OVERLAP = 31;
    constexpr std::uint64_t HUGE_REGION = std::uint64_t{1} << 32;  // sanitizer shadow memory
    void* mapped = mmap(nullptr, CHUNK + OVERLAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return SIZE_MAX;
    auto* buffer = static_cast<std::uint8_t*>(mapped);
    const auto buffer_start = reinterpret_cast<std::uint64_t>(buffer);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    const std::uint8_t first = key.masked[0] ^ MASK;
    std::size_t found = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (end - start > HUGE_REGION || (buffer_start >= start && buffer_start < end)) continue;
        for (std::uint64_t at = start; at < end; at += CHUNK) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK + OVERLAP, end - at));
            const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(key.masked.size())) continue;
            const std::size_t last = static_cast<std::size_t>(got) - key.masked.size();
            // Matches starting in the overlap are counted by the next chunk.
            const std::size_t limit = std::min(last, CHUNK - 1);
            for (std::size_t i = 0; i <= limit;) {
                const void* hit = std::memchr(buffer + i, first, limit - i + 1);
                if (hit == nullptr) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer);
                if (matches_at(buffer + i, key)) ++found;
                ++i;
            }
        }
    }
    close(mem);
    std::memset(buffer, 0, CHUNK + OVERLAP);
    munmap(mapped, CHUNK + OVERLAP);
    return found;
}

json::Value entry(const std::string& title) {
    return {{"title", title}, {"username", "ana"}, {"password", "pw-" + title}, {"url", "https://example.com"},
            {"notes", ""},    {"category", "General"}};
}

std::string salt_of(CommandHost& host) { return host.state().lock()->db.get_setting("salt").value_or(""); }

}  // namespace

TEST(KeyMemory, NoCopyOfAVaultOrBackupKeyOutlivesItsUse) {
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's heap lives in reserved regions too large to read, and its quarantine keeps
    // freed blocks as they were.
    GTEST_SKIP() << "the scan needs the plain allocator";
#endif
    test_support::LocalBackend backend;  // usage events go to the stand-in, never elsewhere
    CommandHost host;
    const std::string password = "correct horse battery";
    ASSERT_TRUE(host.call("vault_setup", {{"password", password}}).has_value());
    const MaskedKey vault_key = derive_masked(password, salt_of(host));
    // The probe itself must see the key while the vault holds it.
    ASSERT_EQ(copies_in_memory(vault_key), 1u);

    ASSERT_TRUE(host.call("add_entry", {{"entry", entry("one")}}).has_value());
    ASSERT_EQ(host.call("get_entries", {{"category", nullptr}, {"search", nullptr}}).value().size(), 1u);
    ASSERT_TRUE(host.call("vault_lock").has_value());
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after lock";

    // A wrong password derives a key of its own; neither it nor the vault key stays.
    ASSERT_EQ(host.call("vault_unlock", {{"password", "wrong password"}}), json::Value(false));
    EXPECT_EQ(copies_in_memory(derive_masked("wrong password", salt_of(host))), 0u) << "after a wrong unlock";
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after a wrong unlock";

    ASSERT_EQ(host.call("vault_unlock", {{"password", password}}), json::Value(true));
    const std::string backup_password = "backup password";
    const json::Value exported = host.call("export_encrypted_backup", {{"backupPassword", backup_password}}).value();
    const std::string text = exported.get<std::string>();
    const std::string backup_salt = text.substr(7, text.find('.', 7) - 7);  // "TSBK.1.<salt>.<cipher>"
    const MaskedKey backup_key = derive_masked(backup_password, backup_salt);
    EXPECT_EQ(copies_in_memory(backup_key), 0u) << "after a backup export";
    ASSERT_EQ(host.call("import_encrypted_backup", {{"content", text}, {"backupPassword", backup_password}}).value(),
              1);
    EXPECT_EQ(copies_in_memory(backup_key), 0u) << "after a backup import";

    ASSERT_TRUE(host.state().lock()->switch_database(host.dir().file("other.db")).has_value());
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after a database switch";

    ASSERT_TRUE(host.state().lock()->switch_database(host.dir().file("vault.db")).has_value());
    ASSERT_EQ(host.call("vault_unlock", {{"password", password}}), json::Value(true));
    ASSERT_TRUE(host.call("vault_reset").has_value());
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after reset";
}
