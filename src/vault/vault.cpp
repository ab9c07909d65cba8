/*
 * Keeps a password vault's encryption key and its stored proof in step: it creates the vault,
 * checks and installs keys, locks, and moves stored texts from one key to another. The settings
 * table holds the salt and a verifier, and a candidate key counts as right when it matches that
 * verifier. Setup, cloud activation and password changes write to the database first and install
 * the key in memory afterwards, so a failed write never leaves a new key in use. Password changes
 * and the field migration run in a transaction that is rolled back on failure. A pending cloud
 * change leaves a record through which the replaced key still reaches the new one.
 */
#include "vault/vault.h"


#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vault {

namespace {

// The salt is stored as base64. A vault counts as initialised only when this setting and the
// verifier are both present.
constexpr std::string_view SALT_KEY = "salt";
constexpr std::string_view VERIFIER_KEY = "verifier";

// Nonce and tag: the smallest decoded cipher text the field cipher ever writes.
constexpr std::size_t MIN_CIPHER_BYTES = crypto::NONCE_LEN + crypto::TAG_LEN;

// Decodes to something the size of a cipher text: data sealed under some key.
bool looks_sealed(std::string_view text) {
    // The length test separates sealed data from ordinary words that happen to be valid base64:
    // "mail" decodes, but to just 3 bytes, which is shorter than a nonce plus a tag.
    auto decoded = crypto::base64_decode(text);
    return decoded && decoded->size() >= MIN_CIPHER_BYTES;
}

// Both settings that make a vault initialised, read so that a failing read is an error
// rather than "absent": decisions that overwrite them must not rest on a failed read.
VaultResult<std::pair<bool, bool>> read_initialisation(database::Database& db) {
    auto salt = db.read_setting(SALT_KEY);
    if (!salt) return std::unexpected(VaultError::database(salt.error()));
    auto verifier = db.read_setting(VERIFIER_KEY);
    if (!verifier) return std::unexpected(VaultError::database(verifier.error()));
    // The first value tells whether the salt is there, the second the verifier. Only {true, true}
    // means initialised; a lone salt gives {true, false}.
    return std::pair{salt->has_value(), verifier->has_value()};
}

// The same password and salt must give the same key on every unlock. Changing the iteration count
// would give other keys, and verifiers already stored would then reject the right password.
crypto::SecretKey derive_from_salt(std::string_view password, std::span<const std::uint8_t> salt) {
    return crypto::pbkdf2_sha256(password, salt, crypto::KDF_ITERATIONS);
}

// A stored text that only another key opens; texts left in plain by older versions are not.
bool sealed_under_another_key(std::string_view text, crypto::KeyView key) {
    // Decryption is tried before the shape test, because a text sealed under this key has the same
    // shape as a foreign one. Only a text that fails to open and still looks sealed counts as
    // foreign.
    return !text.empty() && !crypto::decrypt(text, key) && looks_sealed(text);
}

// An empty text means "no value" and stays empty instead of becoming the cipher text of nothing. A
// text that does not open under the old key is an error, which stops the whole change in
// reencrypt_all.
VaultResult<std::string> reencrypt_text(const std::string& stored, crypto::KeyView old_key, crypto::KeyView new_key) {
    if (stored.empty()) return std::string();
    auto plain = crypto::decrypt(stored, old_key);
    if (!plain) return std::unexpected(VaultError::crypto(plain.error()));
    auto sealed = crypto::encrypt(*plain, new_key);
    if (!sealed) return std::unexpected(VaultError::crypto(sealed.error()));
    return std::move(*sealed);
}

}  // namespace

std::string VaultError::text() const {
    switch (kind) {
        case Kind::Locked: return std::string(ERR_LOCKED);
        case Kind::AlreadyInitialized: return std::string(ERR_ALREADY_INITIALIZED);
        case Kind::WrongPassword: return std::string(ERR_WRONG_PASSWORD);
        case Kind::Database: return fmt::format("{}{}", DATABASE_PREFIX, message);
        case Kind::Crypto: return fmt::format("{}{}", CRYPTO_PREFIX, message);
        case Kind::Other: return message;
    }
    // Reached only if the kind holds a value outside the enumerators; the switch has no default,
    // so a compiler can warn when a new kind is not handled.
    return message;
}

std::string_view sync_state_name(SyncState state) {
    switch (state) {
        case SyncState::Idle: return "Idle";
        case SyncState::Syncing: return "Syncing";
        case SyncState::Ok: return "Ok";
        case SyncState::Error: return "Error";
    }
    return "Idle";
}

database::Result<Vault> Vault::open(const std::string& path) {
    auto db = database::Database::open(path);
    if (!db) return std::unexpected(db.error());
    return Vault(std::move(*db));
}

// Turns the locked state into an ordinary error, so an operation that needs the key can pass it on
// instead of testing the optional itself.
VaultResult<crypto::KeyView> Vault::require_key() const {
    if (!key) return std::unexpected(VaultError::locked());
    return key->bytes();
}

void Vault::install_key(crypto::SecretKey new_key) {
    if (key) key->wipe();
    key = std::move(new_key);
}

// Both keys have to go: were the awaiting one kept, a second factor passing later would unlock the
// vault again through install_awaiting_key. The database stays open, and sync status and unlock
// throttling are not touched.
void Vault::lock() {
    if (key) key->wipe();
    key.reset();
    if (key_awaiting_factor) key_awaiting_factor->wipe();
    key_awaiting_factor.reset();
    session.reset();
}

void Vault::set_key_aside_for_factor() {
    // With no key installed, a key already waiting is left alone.
    if (!key) return;
    if (key_awaiting_factor) key_awaiting_factor->wipe();
    key_awaiting_factor = std::move(key);
    // Moving out of an optional leaves it engaged with a moved-from value. Without this reset
    // is_unlocked would still return true.
    key.reset();
}

bool Vault::install_awaiting_key() {
    if (!key_awaiting_factor) return false;
    install_key(std::move(*key_awaiting_factor));
    // The optional is still engaged after the move, so without the reset a second call would
    // install a moved-from key and return true.
    key_awaiting_factor.reset();
    return true;
}

// Reads through get_setting, which hands no error to the caller. Setup and cloud activation use
// read_initialisation instead, because they overwrite these settings on the strength of the
// answer.
bool Vault::is_initialized() {
    return db.get_setting(SALT_KEY).has_value() && db.get_setting(VERIFIER_KEY).has_value();
}

// Nothing is written until the derived key has passed the check for foreign texts and its verifier
// exists. The key is installed last, so an error on the way leaves the vault's lock state as it
// was.
VaultResult<void> Vault::setup(std::string_view password) {
    auto present = read_initialisation(db);
    if (!present) return std::unexpected(present.error());
    if (present->first && present->second) return std::unexpected(VaultError::already_initialized());

    std::array<std::uint8_t, crypto::SALT_LEN> salt{};
    crypto::random_bytes(salt);
    crypto::SecretKey derived = derive_from_salt(password, salt);
    if (auto clean = refuse_foreign_texts(derived.bytes()); !clean) return std::unexpected(clean.error());

    auto verifier = crypto::make_verifier(derived.bytes());
    if (!verifier) return std::unexpected(VaultError::crypto(verifier.error()));
    // The salt goes in before the verifier. In a new vault, if the second write fails, the state
    // reads as {true, false}, so setup can simply run again with a fresh salt.
    if (auto r = db.set_setting(SALT_KEY, crypto::base64_encode(salt)); !r)
        return std::unexpected(VaultError::database(r.error()));
    if (auto r = db.set_setting(VERIFIER_KEY, *verifier); !r) return std::unexpected(VaultError::database(r.error()));

    install_key(std::move(derived));
    return {};
}

// Only compares; the candidate is not installed and the lock state does not change.
bool Vault::verify_key_only(crypto::KeyView candidate) {
    // Without a verifier nothing proves the key, so every key is refused.
    const auto verifier = db.get_setting(VERIFIER_KEY);
    if (!verifier || verifier->empty()) return false;
    return crypto::verifier_matches(*verifier, candidate);
}

// Tries the candidate against the verifier first, then as the replaced key of a pending cloud
// change. In a record "A B", B is sealed under the old key and opens to "<new key in base64>
// <sign-in password>", so the old key leads to the new one. Any part that is missing or does not
// open gives no key.
std::optional<crypto::SecretKey> Vault::opening_key(crypto::KeyView candidate) {
    if (verify_key_only(candidate)) return crypto::SecretKey(candidate);
    const std::string record = db.get_setting(PENDING_PASSWORD_CHANGE_SETTING).value_or("");
    const auto space = record.find(' ');
    if (space == std::string::npos) return std::nullopt;
    auto opened = crypto::decrypt(std::string_view(record).substr(space + 1), candidate);
    if (!opened) return std::nullopt;
    // Base64 contains no spaces, so the first space ends the key even when the sign-in password
    // after it has spaces of its own.
    auto key_bytes = crypto::base64_decode(std::string_view(*opened).substr(0, opened->find(' ')));
    // The opened text holds both the new key and the sign-in password in plain, so it is wiped
    // before any of the returns below.
    cloud::wipe_text(*opened);
    // The fixed-size span below requires exactly KEY_LEN bytes; building it over a shorter buffer
    // would be undefined behaviour.
    if (!key_bytes || key_bytes->size() != crypto::KEY_LEN) return std::nullopt;
    crypto::SecretKey newer(std::span<const std::uint8_t, crypto::KEY_LEN>(key_bytes->data(), crypto::KEY_LEN));
    std::fill(key_bytes->begin(), key_bytes->end(), std::uint8_t{0});
    // Opening the record is not enough: the recovered key must also match the current verifier, so
    // a record left from some other state cannot supply a key.
    if (!verify_key_only(newer.bytes())) return std::nullopt;
    return newer;
}

VaultResult<std::optional<PendingPasswordChange>> Vault::pending_password_change() {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    auto record = db.read_setting(PENDING_PASSWORD_CHANGE_SETTING);
    if (!record) return std::unexpected(VaultError::database(record.error()));
    // An absent setting and an empty one both mean that no change is pending, which is not an
    // error.
    if (!record->has_value() || (*record)->empty()) return std::optional<PendingPasswordChange>();
    // Takes the part before the first space, the one sealed under the new key. The installed key
    // must therefore be the new one, as it is after commit_reencryption or opening_key.
    auto sign_in = crypto::decrypt(std::string_view(**record).substr(0, (*record)->find(' ')), *k);
    if (!sign_in) return std::unexpected(VaultError::crypto(sign_in.error()));
    return std::optional(PendingPasswordChange{std::move(**record), std::move(*sign_in)});
}

VaultResult<void> Vault::drop_pending_password_change(std::string_view record) {
    // Matching the value as well as the key makes the comparison and the deletion one statement,
    // with no gap between them in which a newer record could be lost.
    if (auto r = db.execute("DELETE FROM settings WHERE key=?1 AND value=?2", {PENDING_PASSWORD_CHANGE_SETTING, record});
        !r)
        return std::unexpected(VaultError::database(r.error()));
    return {};
}

// Only reads, and stops at the first foreign text. Setup and cloud activation call it before they
// write, so a refusal leaves the database unchanged.
VaultResult<void> Vault::refuse_foreign_texts(crypto::KeyView candidate) {
    auto rows = db.get_all_entries_for_reencrypt();
    if (!rows) return std::unexpected(VaultError::database(rows.error()));
    for (const database::ReencryptRecord& row : *rows) {
        for (const std::string* text : {&row.title, &row.username, &row.password_enc, &row.url, &row.notes,
                                        &row.custom_fields, &row.tags, &row.totp_secret}) {
            if (sealed_under_another_key(*text, candidate))
                return std::unexpected(VaultError::other(std::string(ERR_FOREIGN_ENTRIES)));
        }
    }
    auto history = db.get_all_history_for_reencrypt();
    if (!history) return std::unexpected(VaultError::database(history.error()));
    for (const database::HistoryReencryptRecord& row : *history) {
        if (sealed_under_another_key(row.password_enc, candidate))
            return std::unexpected(VaultError::other(std::string(ERR_FOREIGN_ENTRIES)));
    }
    return {};
}

VaultResult<void> Vault::reset() {
    if (auto r = db.execute_batch("DELETE FROM entries; DELETE FROM settings; DELETE FROM pending_cloud_ids;"); !r)
        return std::unexpected(VaultError::database(r.error()));
    // The settings just deleted include the salt and verifier, so the vault is now uninitialised
    // and the old key has no use. A failed deletion returns earlier and leaves the key installed.
    lock();
    return {};
}

VaultResult<void> Vault::switch_database(const std::string& path) {
    // The new file is opened before the current one is given up, so a bad path leaves database,
    // key and session as they were. After the swap the vault locks, because the held key was
    // proven against the previous file.
    auto opened = database::Database::open(path);
    if (!opened) return std::unexpected(VaultError::database(opened.error()));
    db = std::move(*opened);
    lock();
    return {};
}

VaultResult<void> Vault::activate_cloud_mode(crypto::SecretKey cloud_key, cloud::CloudSession cloud_session) {
    auto activated = activate_cloud_key(std::move(cloud_key), std::move(cloud_session));
    // Covers failures after the key was installed too, such as an error in the field migration at
    // the end of activate_cloud_key.
    if (!activated) lock();
    return activated;
}

VaultResult<void> Vault::activate_cloud_key(crypto::SecretKey cloud_key, cloud::CloudSession cloud_session) {
    auto present = read_initialisation(db);
    if (!present) return std::unexpected(present.error());
    // An initialised vault has two ways on: a key that opens it is installed with the verifier
    // left alone, while one that does not may replace the verifier only if no stored text is
    // sealed under another key.
    if (present->first && present->second) {
        // The password of a cloud change the backend has not taken yet still opens the vault,
        // with the change's new key.
        if (auto opening = opening_key(cloud_key.bytes())) {
            install_key(std::move(*opening));
            session = std::move(cloud_session);
            return migrate_field_encryption();
        }
        if (auto clean = refuse_foreign_texts(cloud_key.bytes()); !clean) return std::unexpected(clean.error());
    }

    auto verifier = crypto::make_verifier(cloud_key.bytes());
    if (!verifier) return std::unexpected(VaultError::crypto(verifier.error()));
    if (!(present->first && present->second)) {
        // The local salt plays no part in the cloud key; it only marks the vault initialised.
        if (auto r = db.set_setting(SALT_KEY, crypto::random_salt_b64()); !r)
            return std::unexpected(VaultError::database(r.error()));
    }
    if (auto r = db.set_setting(VERIFIER_KEY, *verifier); !r) return std::unexpected(VaultError::database(r.error()));
    // A change pending under the replaced verifier can no longer be opened by anyone.
    if (auto r = db.delete_setting(PENDING_PASSWORD_CHANGE_SETTING); !r)
        return std::unexpected(VaultError::database(r.error()));

    // The migration takes its key from require_key, so the key must be installed before that call.
    install_key(std::move(cloud_key));
    session = std::move(cloud_session);
    return migrate_field_encryption();
}

VaultResult<void> Vault::migrate_field_encryption() {
    auto k = require_key();
    if (!k) return std::unexpected(k.error());
    const crypto::KeyView key_view = *k;

    auto rows = db.get_all_for_sync();
    if (!rows) return std::unexpected(VaultError::database(rows.error()));

    // The order of texts is a contract between the code that fills it and the update below, which
    // passes the elements by index; change both together.
    struct Migrated {
        std::int64_t id;
        std::array<std::string, 6> texts;  // title, username, url, notes, custom_fields, tags
    };
    // All encryption happens before the transaction starts, so a failure in it returns with
    // nothing written and nothing to roll back.
    std::vector<Migrated> pending;
    for (const Entry& e : *rows) {
        const std::string* probe = nullptr;
        // The first non-empty field of these four decides for the row. With an empty title and
        // username "ana", the username is tested: if it is not cipher text under this key, the row
        // is rewritten.
        for (const std::string* field : {&e.title, &e.username, &e.notes, &e.custom_fields}) {
            if (!field->empty()) {
                probe = field;
                break;
            }
        }
        if (probe == nullptr || crypto::is_cipher_text(*probe, key_view)) continue;

        Migrated m{e.id, {e.title, e.username, e.url, e.notes, e.custom_fields, e.tags}};
        for (std::string& text : m.texts) {
            // A row half-written by an older version may already hold cipher text in some
            // fields; those stay as they are.
            if (text.empty() || crypto::is_cipher_text(text, key_view)) continue;
            auto sealed = crypto::encrypt(text, key_view);
            if (!sealed) return std::unexpected(VaultError::crypto(sealed.error()));
            text = std::move(*sealed);
        }
        pending.push_back(std::move(m));
    }
    // Once the rows are migrated, later activations end here without taking a write lock.
    if (pending.empty()) return {};

    // IMMEDIATE takes SQLite's write lock at the start, so a competing writer shows up here rather
    // than halfway through the updates.
    if (auto r = db.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(VaultError::database(r.error()));
    for (const Migrated& m : pending) {
        const auto& t = m.texts;
        if (auto r = db.update_text_fields(m.id, t[0], t[1], t[2], t[3], t[4], t[5]); !r)
            return std::unexpected(rollback_with_error(db, r.error()));
    }
    // A failed COMMIT can leave the SQLite transaction open, so it needs the rollback as well.
    if (auto r = db.execute_batch("COMMIT"); !r) return std::unexpected(rollback_with_error(db, r.error()));
    return {};
}

VaultError rollback_with_error(database::Database& db, const database::DbError& pending) {
    (void)db.execute_batch("ROLLBACK");
    return VaultError::database(pending);
}

// Writes row by row and returns at the first error with earlier rows already changed. The caller
// must roll back then, or the vault would hold texts under two different keys.
VaultResult<void> reencrypt_all(database::Database& db, crypto::KeyView old_key, crypto::KeyView new_key,
                                std::optional<std::string_view> new_salt_b64, std::string_view new_verifier) {
    auto rows = db.get_all_entries_for_reencrypt();
    if (!rows) return std::unexpected(VaultError::database(rows.error()));
    for (database::ReencryptRecord& row : *rows) {
        for (std::string* text : {&row.title, &row.username, &row.password_enc, &row.url, &row.notes,
                                  &row.custom_fields, &row.tags, &row.totp_secret}) {
            // The new text replaces the old one inside the record, so the single update below
            // receives a row entirely under the new key.
            auto rewritten = reencrypt_text(*text, old_key, new_key);
            if (!rewritten) return std::unexpected(rewritten.error());
            *text = std::move(*rewritten);
        }
        if (auto r = db.update_entry_crypto(row); !r) return std::unexpected(VaultError::database(r.error()));
    }

    auto history = db.get_all_history_for_reencrypt();
    if (!history) return std::unexpected(VaultError::database(history.error()));
    for (const database::HistoryReencryptRecord& row : *history) {
        if (row.password_enc.empty()) continue;
        auto rewritten = reencrypt_text(row.password_enc, old_key, new_key);
        if (!rewritten) return std::unexpected(rewritten.error());
        if (auto r = db.update_history_crypto(row.id, *rewritten); !r)
            return std::unexpected(VaultError::database(r.error()));
    }

    // A stored refresh token that does not open under the old key was unreadable already and
    // stays as it is; failing the change over it would help nobody.
    auto token = db.read_setting(cloud::REFRESH_TOKEN_SETTING);
    if (!token) return std::unexpected(VaultError::database(token.error()));
    // An absent token is tried as an empty text; the has_value test ensures that no token is
    // written where there was none.
    if (auto plain = crypto::decrypt(token->value_or(""), old_key); token->has_value() && plain) {
        auto sealed = crypto::encrypt(*plain, new_key);
        // Wiped before the result is checked, so the plain token is cleared on the error path too.
        cloud::wipe_text(*plain);
        if (!sealed) return std::unexpected(VaultError::crypto(sealed.error()));
        if (auto r = db.set_setting(cloud::REFRESH_TOKEN_SETTING, *sealed); !r)
            return std::unexpected(VaultError::database(r.error()));
    }

    // A local change passes a new salt. A cloud change passes none, because its key comes from the
    // session's enc_salt and the local salt only marks the vault initialised.
    if (new_salt_b64) {
        if (auto r = db.set_setting(SALT_KEY, *new_salt_b64); !r) return std::unexpected(VaultError::database(r.error()));
    }
    if (auto r = db.set_setting(VERIFIER_KEY, new_verifier); !r) return std::unexpected(VaultError::database(r.error()));
    return {};
}

VaultResult<void> Vault::commit_reencryption(const crypto::SecretKey& old_key, const crypto::SecretKey& new_key,
                                             std::optional<std::string_view> new_salt_b64,
                                             std::string_view new_verifier,
                                             std::optional<std::string_view> pending_change) {
    if (auto r = db.execute_batch("BEGIN IMMEDIATE"); !r) return std::unexpected(VaultError::database(r.error()));
    if (auto r = reencrypt_all(db, old_key.bytes(), new_key.bytes(), new_salt_b64, new_verifier); !r) {
        (void)db.execute_batch("ROLLBACK");
        return std::unexpected(r.error());
    }
    // Written in the same transaction as the new verifier. Committed separately, a failure in
    // between could leave a vault that the old password no longer opens while the backend still
    // expects it.
    if (pending_change) {
        if (auto r = db.set_setting(PENDING_PASSWORD_CHANGE_SETTING, *pending_change); !r)
            return std::unexpected(rollback_with_error(db, r.error()));
    }
    if (auto r = db.execute_batch("COMMIT"); !r) return std::unexpected(rollback_with_error(db, r.error()));
    // Only a committed change may replace the key the vault is readable with.
    install_key(new_key.clone());
    return {};
}

VaultResult<void> Vault::change_master_password(std::string_view old_password, std::string_view new_password) {
    if (session) return std::unexpected(VaultError::other(std::string(ERR_CLOUD_MODE)));
    const auto salt_text = db.get_setting(SALT_KEY);
    if (!salt_text) return std::unexpected(VaultError::other(std::string(ERR_NOT_INITIALIZED)));
    auto salt = crypto::base64_decode(*salt_text);
    if (!salt) return std::unexpected(VaultError::crypto(salt.error()));

    const crypto::SecretKey old_key = derive_from_salt(old_password, *salt);
    // The old password is proven before anything is generated or written, so a wrong one costs a
    // key derivation and changes nothing.
    if (!crypto::verifier_matches(db.get_setting(VERIFIER_KEY).value_or(""), old_key.bytes()))
        return std::unexpected(VaultError::wrong_password());

    // A fresh salt means that even choosing the same password again gives a different key.
    std::array<std::uint8_t, crypto::SALT_LEN> new_salt{};
    crypto::random_bytes(new_salt);
    const crypto::SecretKey new_key = derive_from_salt(new_password, new_salt);
    auto verifier = crypto::make_verifier(new_key.bytes());
    if (!verifier) return std::unexpected(VaultError::crypto(verifier.error()));

    const std::string new_salt_b64 = crypto::base64_encode(new_salt);
    return commit_reencryption(old_key, new_key, new_salt_b64, *verifier);
}

VaultResult<void> Vault::change_master_password_cloud(std::string_view old_password, std::string_view new_password,
                                                     std::string_view new_sign_in_password) {
    if (!session) return std::unexpected(VaultError::other(std::string(ERR_NO_CLOUD_SESSION)));
    // A second change would seal the first one's record under a key the backend never knew.
    if (!db.get_setting(PENDING_PASSWORD_CHANGE_SETTING).value_or("").empty())
        return std::unexpected(VaultError::other(std::string(ERR_CHANGE_STILL_PENDING)));
    // The cloud error's own display text goes inside, so its prefix shows twice.
    auto old_key = crypto::derive_enc_key(old_password, session->enc_salt);
    if (!old_key) return std::unexpected(VaultError::crypto(std::string(CRYPTO_PREFIX) + old_key.error()));
    if (!crypto::verifier_matches(db.get_setting(VERIFIER_KEY).value_or(""), old_key->bytes()))
        return std::unexpected(VaultError::wrong_password());

    // Both keys use the session's enc_salt, so only the password makes them differ and no salt has
    // to be stored with the change.
    auto new_key = crypto::derive_enc_key(new_password, session->enc_salt);
    if (!new_key) return std::unexpected(VaultError::crypto(std::string(CRYPTO_PREFIX) + new_key.error()));
    auto verifier = crypto::make_verifier(new_key->bytes());
    if (!verifier) return std::unexpected(VaultError::crypto(verifier.error()));

    auto under_new = crypto::encrypt(new_sign_in_password, new_key->bytes());
    if (!under_new) return std::unexpected(VaultError::crypto(under_new.error()));
    // For key text K and sign-in password "a b" this is "K a b"; opening_key cuts at the first
    // space, so the key must come first.
    std::string both = crypto::base64_encode(new_key->bytes()) + " " + std::string(new_sign_in_password);
    auto under_old = crypto::encrypt(both, old_key->bytes());
    cloud::wipe_text(both);
    if (!under_old) return std::unexpected(VaultError::crypto(under_old.error()));
    // The order matters to the readers: pending_password_change opens the part before the space
    // with the new key, opening_key the part after it with the old one.
    const std::string pending = *under_new + " " + *under_old;
    return commit_reencryption(*old_key, *new_key, std::nullopt, *verifier, pending);
}

// The result is dropped so that a failed log write cannot fail the operation being recorded.
void Vault::log_access(std::string_view event_type, std::string_view detail) {
    (void)db.log_access(event_type, detail);
}

}  // namespace vault
