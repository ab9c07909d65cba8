// Encrypted backup texts of both versions: framing, salt, cipher text and payload. The keys
// are those of the seed backups, so that they open and the payload reader is reached.
#include "fuzz_input.h"
#include "vault/backup.h"

#include <array>
#include <numeric>

namespace {

// The key of tests/fixtures/backup_v1.tsbk (its password "clave de prueba" through the
// 600,000-iteration derivation over its salt), written out so no input waits for it.
constexpr std::array<std::uint8_t, crypto::KEY_LEN> V1_KEY{
    0x33, 0x56, 0x6f, 0x3c, 0xc5, 0x24, 0x7e, 0x68, 0xa1, 0x7b, 0x71, 0x45, 0x04, 0xb0, 0xce, 0x7e,
    0x6a, 0xc5, 0xb0, 0xce, 0x79, 0x50, 0xb7, 0x39, 0x93, 0x76, 0x9d, 0x99, 0xc7, 0xe1, 0x3b, 0x7b};

const crypto::SecretKey& version_one_key() {
    static const crypto::SecretKey key{V1_KEY};
    return key;
}

// tests/fixtures/auto_backup_v2.tsbk2 was made under the vault key 0, 1, …, 31.
const crypto::SecretKey& version_two_key() {
    static const crypto::SecretKey key = [] {
        std::array<std::uint8_t, crypto::KEY_LEN> vault_key;
        std::iota(vault_key.begin(), vault_key.end(), std::uint8_t{0});
        return backup::auto_key(crypto::SecretKey(vault_key).bytes());
    }();
    return key;
}

void open(std::string_view content, std::string_view version, const crypto::SecretKey& key) {
    auto framed = backup::unframe(content, version);
    if (!framed) return;
    auto plain = crypto::decrypt(framed->cipher, key.bytes());
    if (!plain) return;
    (void)backup::read_payload(*plain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content = fuzz::text(data, size);
    open(content, backup::VERSION_PASSWORD, version_one_key());
    open(content, backup::VERSION_AUTO, version_two_key());
    // The payload reader on its own, for inputs that are not framed backups.
    (void)backup::read_payload(content);
    return 0;
}
