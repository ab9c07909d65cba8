/*
 * Scans this process's own writable memory for plain copies of derived encryption keys after
 * vault, backup and recovery operations. Each test derives the expected key a second time with
 * PBKDF2, holds it masked, drives commands through a CommandHost and then asks copies_in_memory
 * for a count: one while the vault holds the key, zero once the key should be gone. The salts come
 * from the vault's settings, the backup text or a value the test plants. Order matters in the
 * vault-key checks: a count of one comes first, because a later zero means something only once the
 * scan has been shown to find that key.
 */
#include "account_fixture.h"
#include "backend_fixture.h"
#include "cloud/auth.h"
#include "cloud/recovery.h"
#include "command_host.h"
#include "test_support.h"
#include "vault/vault.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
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

// XOR with the same value masks and unmasks. Being nonzero it changes each byte it is applied to:
// 0x00 is held as 0xA5.
constexpr std::uint8_t MASK = 0xA5;

// A key the test derives on its own and holds only masked, so that the scan finds copies the
// program left behind and never the test's own.
struct MaskedKey {
    std::array<std::uint8_t, 32> masked{};
};

// EVP_DecodeBlock writes three bytes for every four characters and counts the padding as zero
// bytes, so the '=' signs are taken off the size afterwards. A 24-character text ending in "=="
// decodes to 18 and is cut to 16; without the cut, two extra zero bytes would enter the salt and
// change the key.
std::vector<std::uint8_t> base64_bytes(const std::string& text) {
    std::vector<std::uint8_t> out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    // Malformed input gives a negative count, which must be caught before the conversion to an
    // unsigned size.
    if (n < 0) return {};
    std::size_t size = static_cast<std::size_t>(n);
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) --size;
    out.resize(size);
    return out;
}

// The key is masked in the array it was derived into, so no second buffer has to be wiped and
// whatever the return copies is already masked. EXPECT is used because a fatal ASSERT cannot
// appear in a function that returns a value.
MaskedKey derive_masked(const std::string& password, const std::string& salt_b64) {
    MaskedKey key;
    const auto salt = base64_bytes(salt_b64);
    // Iterations, hash and length must equal the program's own. With any other value the scan
    // would look for a key that exists nowhere, and the checks for a count of one would fail.
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                static_cast<int>(salt.size()), 600'000, EVP_sha256(), 32, key.masked.data()),
              1);
    for (auto& b : key.masked) b ^= MASK;
    return key;
}

// Starts at 1 because the caller's memchr has already matched byte 0. It masks the memory byte
// rather than unmasking the key, so the plain key is not put together here. The caller must leave
// 32 readable bytes at `at`.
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
    // One less than the key length. A key starting at the last offset of a chunk, 1048575, ends at
    // 1048606, the last byte of a full read of 1048607.
    constexpr std::size_t OVERLAP = 31;
    constexpr std::uint64_t HUGE_REGION = std::uint64_t{1} << 32;  // sanitizer shadow memory
    void* mapped = mmap(nullptr, CHUNK + OVERLAP, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A scan that could not run must not look like a clean zero; no test expects SIZE_MAX.
    if (mapped == MAP_FAILED) return SIZE_MAX;
    auto* buffer = static_cast<std::uint8_t*>(mapped);
    const auto buffer_start = reinterpret_cast<std::uint64_t>(buffer);
    const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    std::ifstream maps("/proc/self/maps");
    // memchr needs a plain byte to search for, so just this one byte of the key is unmasked.
    const std::uint8_t first = key.masked[0] ^ MASK;
    std::size_t found = 0;
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, perms;
        fields >> range >> perms;
        // "rw-p" and "rw-s" pass, while "r--p" and "r-xp" are left out.
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
        const std::uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (end - start > HUGE_REGION || (buffer_start >= start && buffer_start < end)) continue;
        for (std::uint64_t at = start; at < end; at += CHUNK) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK + OVERLAP, end - at));
            const ssize_t got = pread(mem, buffer, want, static_cast<off_t>(at));
            // The comparison is signed so that the -1 of a failed read is skipped too; as an
            // unsigned number it would pass as a huge length.
            if (got < static_cast<ssize_t>(key.masked.size())) continue;
            // The last offset at which a whole key still fits: 1048575 for a full read, 4064 for a
            // final piece of 4096 bytes.
            const std::size_t last = static_cast<std::size_t>(got) - key.masked.size();
            // Matches starting in the overlap are counted by the next chunk.
            const std::size_t limit = std::min(last, CHUNK - 1);
            for (std::size_t i = 0; i <= limit;) {
                const void* hit = std::memchr(buffer + i, first, limit - i + 1);
                if (hit == nullptr) break;
                i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - buffer);
                if (matches_at(buffer + i, key)) ++found;
                // Moves on by one byte, not by a key length, because a false candidate may overlap
                // the start of a real key.
                ++i;
            }
        }
    }
    close(mem);
    // The last chunk read may itself contain a key, so it is wiped before the pages are given
    // back.
    std::memset(buffer, 0, CHUNK + OVERLAP);
    munmap(mapped, CHUNK + OVERLAP);
    return found;
}

json::Value entry(const std::string& title) {
    return {{"title", title}, {"username", "ana"}, {"password", "pw-" + title}, {"url", "https://example.com"},
            {"notes", ""},    {"category", "General"}};
}

std::string salt_of(CommandHost& host) { return host.state().lock()->db.get_setting("salt").value_or(""); }

// The key that opens the n-th stored wrap, derived from its code the way a use of it does.
MaskedKey code_key(CommandHost& host, const std::string& code, std::size_t n) {
    const auto stored = host.state().lock()->db.get_setting("recovery_codes_json").value_or("");
    const auto entries = cloud::recovery::read_entries(stored).value();
    return derive_masked(cloud::recovery::normalize_code(code), entries.at(n).salt);
}

}  // namespace

// A skip raised in SetUp also keeps the test body from running, so no scan starts in such a build.
class KeyMemory : public ::testing::Test {
protected:
    void SetUp() override {
#ifdef __SANITIZE_ADDRESS__
        // The sanitizer's heap lives in reserved regions too large to read, and its quarantine
        // keeps freed blocks as they were.
        GTEST_SKIP() << "the scan needs the plain allocator";
#endif
    }
};

TEST_F(KeyMemory, NoCopyOfAVaultOrBackupKeyOutlivesItsUse) {
    test_support::LocalBackend backend;  // usage events go to the stand-in, never elsewhere
    CommandHost host;
    const std::string password = "correct horse battery";
    ASSERT_TRUE(host.call("vault_setup", {{"password", password}}).has_value());
    const MaskedKey vault_key = derive_masked(password, salt_of(host));
    // The probe itself must see the key while the vault holds it.
    ASSERT_EQ(copies_in_memory(vault_key), 1u);

    ASSERT_TRUE(host.call("add_entry", {{"entry", entry("one")}}).has_value());
    // Adding and listing an entry puts the key to work before the lock, so a copy left by that
    // work would show in the next count.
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
    // The prefix "TSBK.1." is seven characters long, so the salt runs from index 7 to the next
    // dot. With that dot at index 31, 24 characters are taken.
    const std::string backup_salt = text.substr(7, text.find('.', 7) - 7);  // "TSBK.1.<salt>.<cipher>"
    const MaskedKey backup_key = derive_masked(backup_password, backup_salt);
    EXPECT_EQ(copies_in_memory(backup_key), 0u) << "after a backup export";
    ASSERT_EQ(host.call("import_encrypted_backup", {{"content", text}, {"backupPassword", backup_password}}).value(),
              1);
    EXPECT_EQ(copies_in_memory(backup_key), 0u) << "after a backup import";

    // The vault is still unlocked here, so the switch itself has to drop the key.
    ASSERT_TRUE(host.state().lock()->switch_database(host.dir().file("other.db")).has_value());
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after a database switch";

    // Returns to the first database and unlocks it again, so that the reset also starts with a key
    // in memory.
    ASSERT_TRUE(host.state().lock()->switch_database(host.dir().file("vault.db")).has_value());
    ASSERT_EQ(host.call("vault_unlock", {{"password", password}}), json::Value(true));
    ASSERT_TRUE(host.call("vault_reset").has_value());
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after reset";
}

TEST_F(KeyMemory, RecoveryCodesLeaveNoKeyBehind) {
    test_support::LocalBackend backend;
    CommandHost host;
    const std::string password = "correct horse battery";
    ASSERT_TRUE(host.call("vault_setup", {{"password", password}}).has_value());
    const MaskedKey vault_key = derive_masked(password, salt_of(host));

    // Generation checks the password against the vault key, then derives one key per code.
    ASSERT_EQ(host.call("recovery_generate", {{"masterPassword", "wrong password"}}).error(), vault::ERR_WRONG_PASSWORD);
    // The vault stays unlocked through a refusal, so one copy is right; a leftover from the
    // password check would make it two.
    EXPECT_EQ(copies_in_memory(vault_key), 1u) << "after a refused generation, only the vault's own";
    const auto codes = host.call("recovery_generate", {{"masterPassword", password}}).value().get<std::vector<std::string>>();
    ASSERT_EQ(codes.size(), cloud::recovery::CODES_PER_SET);
    EXPECT_EQ(copies_in_memory(vault_key), 1u) << "after generation, only the vault's own";
    const MaskedKey last_code_key = code_key(host, codes.back(), codes.size() - 1);
    EXPECT_EQ(copies_in_memory(last_code_key), 0u) << "after generation";

    // Derived while the entry is still stored, since its salt is needed and the unlock below
    // spends the code.
    const MaskedKey second_code_key = code_key(host, codes[1], 1);
    ASSERT_TRUE(host.call("vault_lock").has_value());
    // The second code first derives (and fails with) the first entry's key, then opens the second.
    ASSERT_EQ(host.call("recovery_unlock", {{"code", codes[1]}}), json::Value(password));
    EXPECT_EQ(copies_in_memory(second_code_key), 0u) << "after a recovery unlock";
    ASSERT_EQ(host.call("recovery_unlock", {{"code", codes[1]}}).error(), cloud::recovery::ERR_WRONG_CODE);
    EXPECT_EQ(copies_in_memory(second_code_key), 0u) << "after a used code is refused";

    ASSERT_EQ(host.call("vault_unlock", {{"password", password}}), json::Value(true));
    ASSERT_TRUE(host.call("vault_lock").has_value());
    EXPECT_EQ(copies_in_memory(vault_key), 0u) << "after lock";
}

TEST_F(KeyMemory, RemoteRecoveryLeavesNoKeyBehind) {
    test_support::LocalBackend backend(test_support::autoconfirm_backend());
    const std::string password = "maestra correcta";
    // A use through the account signs in with the recovered password to spend the code there.
    const auto ana =
        test_support::open_account("ana@example.com", "", cloud::auth::derive_auth_password(password, "ana@example.com"));
    CommandHost host;
    const std::string enc_salt = "AAECAwQFBgcICQoLDA0ODw==";
    const MaskedKey cloud_key = derive_masked(password, enc_salt);
    {
        auto vault = host.state().lock();
        ASSERT_TRUE(vault->db.set_setting("cloud_enc_salt", enc_salt).has_value());
        // The plain key has to exist briefly to be handed to the vault. OPENSSL_cleanse wipes it
        // because a plain memset on a dying array may be optimised away. The block also ends the
        // hold on the vault before the scan and the commands that follow.
        std::array<std::uint8_t, 32> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = cloud_key.masked[i] ^ MASK;
        crypto::SecretKey key(bytes);
        OPENSSL_cleanse(bytes.data(), bytes.size());
        vault->install_key(std::move(key));
        vault->session = cloud::CloudSession(ana.access_token, ana.refresh_token, ana.user_id, ana.email, enc_salt);
    }
    // Shows both that the scan sees the installed key and that the hand-over left no second copy.
    ASSERT_EQ(copies_in_memory(cloud_key), 1u);

    const auto codes = host.call("recovery_generate", {{"masterPassword", password}}).value().get<std::vector<std::string>>();
    EXPECT_EQ(copies_in_memory(cloud_key), 1u) << "after generation, only the vault's own";
    const MaskedKey first_code_key = code_key(host, codes[0], 0);
    ASSERT_EQ(host.call("recovery_unlock_remote", {{"email", ana.email}, {"code", codes[0]}}), json::Value(password));
    EXPECT_EQ(copies_in_memory(first_code_key), 0u) << "after a remote recovery unlock";

    ASSERT_TRUE(host.call("vault_lock").has_value());
    EXPECT_EQ(copies_in_memory(cloud_key), 0u) << "after lock";
}
