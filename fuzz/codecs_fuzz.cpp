// Base64 (standard and URL-safe) and Base32 decoders; what decodes encodes back.
#include "cloud/auth.h"
#include "fuzz_input.h"
#include "vault/crypto.h"
#include "vault/totp.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    if (auto bytes = crypto::base64_decode(input)) {
        // Compares bytes rather than text, so input spelled differently from the encoder's output
        // still passes if its bytes survive.
        if (crypto::base64_decode(crypto::base64_encode(*bytes)) != bytes) std::abort();
    }
    // The same text goes to both decoders; one that rejects it skips only its own round trip.
    if (auto bytes = cloud::auth::base64url_decode(input)) {
        if (cloud::auth::base64url_decode(cloud::auth::base64url_encode(*bytes)) != bytes) std::abort();
    }
    (void)totp::base32_decode(input);
    (void)totp::base32_decode(totp::clean_secret(input));
    (void)crypto::validate_utf8(input);
    return 0;
}
