/*
 * Keeps cloud session tokens from lingering in memory when a session is moved, overwritten or
 * dropped, by cleansing string buffers before they are reused or released.
 */
#include "vault/cloud_session.h"

#include <openssl/crypto.h>

namespace cloud {

void wipe_text(std::string& text) noexcept {
    // Covering the capacity, not just the size, also reaches remains of a longer earlier value.
    if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

CloudSession::CloudSession(CloudSession&& other) noexcept
    : access_token(std::move(other.access_token)),
      refresh_token(std::move(other.refresh_token)),
      user_id(std::move(other.user_id)),
      email(std::move(other.email)),
      enc_salt(std::move(other.enc_salt)) {
    // Moving a short string copies its characters, so the source could still hold the tokens.
    other.wipe();
}

CloudSession& CloudSession::operator=(const CloudSession& other) {
    if (this != &other) {
        // Must come first, since assignment may free the old buffer; the self-check above keeps
        // this from destroying the value being assigned.
        wipe();
        access_token = other.access_token;
        refresh_token = other.refresh_token;
        user_id = other.user_id;
        email = other.email;
        enc_salt = other.enc_salt;
    }
    return *this;
}

CloudSession& CloudSession::operator=(CloudSession&& other) noexcept {
    if (this != &other) {
        wipe();
        access_token = std::move(other.access_token);
        refresh_token = std::move(other.refresh_token);
        user_id = std::move(other.user_id);
        email = std::move(other.email);
        enc_salt = std::move(other.enc_salt);
        other.wipe();
    }
    return *this;
}

void CloudSession::wipe() noexcept {
    wipe_text(access_token);
    wipe_text(refresh_token);
}

}  // namespace cloud
