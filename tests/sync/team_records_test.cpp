/*
 * Exercises the team data helpers without a backend or a vault: keys are decoded, server rows are
 * parsed and written back as JSON, and entry plaintext is written and read again. Tables of inputs
 * with the expected text pin error wording, field order and defaults. The tests share no state,
 * and a failed ASSERT inside a loop ends that test with its remaining cases untried.
 */
#include "sync/team/entries.h"
#include "sync/team/members.h"
#include "sync/team/team.h"
#include "vault/crypto.h"

#include <gtest/gtest.h>

#include <string>

using namespace cloud::team;

namespace {

// Equal bytes make a predictable key: 32 of them encode to 43 data characters and one '=', 44 in
// all, while 31 also give 44 but end in "==".
std::string key_text(std::size_t bytes, std::uint8_t fill = 7) {
    return crypto::base64_encode(std::vector<std::uint8_t>(bytes, fill));
}

}  // namespace

TEST(TeamKey, DecodesOnlyStrictBase64OfThirtyTwoBytes) {
    const std::string good = key_text(32);
    ASSERT_EQ(good.size(), 44u);
    std::string loose_bits = good;
    // Index 42 is the last character before '='. It carries four data bits and two unused ones:
    // for bytes of 7 it is 'c' (28, 011100), and 'j' (35, 100011) sets both unused bits, which a
    // lenient decoder would drop and still return 32 bytes.
    loose_bits[42] = 'j';  // 'j' leaves low bits set that carry no data
    struct Case {
        std::string name, text, error_start;
    };
    // An empty error_start marks a key that must decode. Valid base64 of the wrong size, the empty
    // text included, gets the length message; malformed text gets another cipher error.
    const Case cases[] = {
        {"44 characters", good, ""},
        {"made key", make_key(), ""},
        {"43 characters without =", good.substr(0, 43), "Error de cifrado: "},
        {"trailing newline", good + "\n", "Error de cifrado: "},
        {"trailing blank", good + " ", "Error de cifrado: "},
        {"16 bytes", key_text(16), "Error de cifrado: enc_key inválida: longitud incorrecta"},
        {"31 bytes", key_text(31), "Error de cifrado: enc_key inválida: longitud incorrecta"},
        {"48 bytes", key_text(48), "Error de cifrado: enc_key inválida: longitud incorrecta"},
        {"non-zero unused bits", loose_bits, "Error de cifrado: "},
        {"empty", "", "Error de cifrado: enc_key inválida: longitud incorrecta"},
    };
    for (const Case& c : cases) {
        auto key = decode_key(c.text);
        if (c.error_start.empty()) {
            // gtest evaluates the streamed part only when the check fails, so error() is not
            // called on a result that holds a key.
            EXPECT_TRUE(key.has_value()) << c.name << ": " << key.error().text();
            continue;
        }
        ASSERT_FALSE(key.has_value()) << c.name;
        EXPECT_EQ(key.error().kind, cloud::CloudError::Kind::Crypto) << c.name;
        EXPECT_TRUE(key.error().text().starts_with(c.error_start)) << c.name << ": " << key.error().text();
        // The bare prefix also begins the length message, so the check above can't tell the two
        // apart; malformed text must not be reported as a wrong length.
        if (c.error_start == "Error de cifrado: ") {
            EXPECT_NE(key.error().message, ERR_KEY_LENGTH) << c.name;
        }
    }
    EXPECT_NE(make_key(), make_key());
}

// Missing, null and non-string columns become empty strings, unknown columns are dropped, and a
// row that isn't an object gives a record of empty strings instead of an error.
TEST(TeamRecords, CategoryReadsStringsOnly) {
    struct Case {
        const char* row;
        const char* json;
    };
    const Case cases[] = {
        {R"({"id":"c1","owner_id":"u1","name":"Ops","enc_key":"k","created_at":"t","extra":1})",
         R"({"id":"c1","owner_id":"u1","name":"Ops","enc_key":"k","created_at":"t"})"},
        {R"({"id":"c1","name":5,"enc_key":null})", R"({"id":"c1","owner_id":"","name":"","enc_key":"","created_at":""})"},
        {R"(["c1","u1"])", R"({"id":"","owner_id":"","name":"","enc_key":"","created_at":""})"},
        {R"({"name":""})", R"({"id":"","owner_id":"","name":"","enc_key":"","created_at":""})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::write(to_json(parse_category(json::Value::parse(c.row)))), c.json) << c.row;
    }
}

// Defaults differ by column: an empty member_email, actor_id or target_label turns into null, an
// empty or null role into "member", and the other text columns fall back to an empty string. An
// invitation's token is left out of the JSON.
TEST(TeamRecords, MemberAuditAndInvitationDefaults) {
    struct Case {
        const char* kind;
        const char* row;
        const char* json;
    };
    const Case cases[] = {
        {"member", R"({"member_id":"u2","member_email":"","role":""})",
         R"({"id":"","team_category_id":"","member_id":"u2","member_email":null,"display_name":"","avatar_url":"","joined_at":"","role":"member"})"},
        {"member", R"({"member_id":"u2","member_email":"b@x.es","role":null,"display_name":null})",
         R"({"id":"","team_category_id":"","member_id":"u2","member_email":"b@x.es","display_name":"","avatar_url":"","joined_at":"","role":"member"})"},
        {"member", "7",
         R"({"id":"","team_category_id":"","member_id":"","member_email":null,"display_name":"","avatar_url":"","joined_at":"","role":"member"})"},
        {"member", R"({"id":"m","team_category_id":"c","member_id":"u","member_email":"e","display_name":"Bea","avatar_url":"a","joined_at":"j","role":"admin"})",
         R"({"id":"m","team_category_id":"c","member_id":"u","member_email":"e","display_name":"Bea","avatar_url":"a","joined_at":"j","role":"admin"})"},
        {"audit", R"({"id":5,"actor_id":"","actor_label":null,"action":"entry_created","target_label":"","created_at":"t"})",
         R"({"id":"","actor_id":null,"actor_label":"","action":"entry_created","target_label":null,"details":null,"created_at":"t"})"},
        {"audit", R"({"id":"a","actor_id":"u","actor_label":"Ana","action":"member_role_changed","target_label":"Bea","details":{"role":"admin"},"created_at":"t","x":1})",
         R"({"id":"a","actor_id":"u","actor_label":"Ana","action":"member_role_changed","target_label":"Bea","details":{"role":"admin"},"created_at":"t"})"},
        {"audit", "[]",
         R"({"id":"","actor_id":null,"actor_label":"","action":"","target_label":null,"details":null,"created_at":""})"},
        {"invitation", R"({"id":"i","team_category_id":"c","invitee_email":"b@x.es","token":"secret","status":"accepted","created_at":"t"})",
         R"({"id":"i","team_category_id":"c","invitee_email":"b@x.es","status":"accepted","created_at":"t"})"},
        {"invitation", R"({"id":1,"status":null})",
         R"({"id":"","team_category_id":"","invitee_email":"","status":"","created_at":""})"},
    };
    for (const Case& c : cases) {
        const json::Value row = json::Value::parse(c.row);
        const std::string kind = c.kind;
        const json::Value out = kind == "member"  ? to_json(parse_member(row))
                                : kind == "audit" ? to_json(parse_audit_record(row))
                                                  : to_json(parse_invitation(row));
        EXPECT_EQ(json::write(out), c.json) << c.kind << " " << c.row;
    }
}

// The comparison is on text, so field order and escaping count; an entry with nothing set still
// writes all five fields, which the reader requires.
TEST(EntryPayload, WritesCompactJsonInFieldOrder) {
    const EntryPlaintext payload{"ana", "p\"w\\", "https://x.es", "line\nnext", "JBSW"};
    const std::string text = write_plaintext(payload);
    EXPECT_EQ(text, R"({"username":"ana","password":"p\"w\\","url":"https://x.es","notes":"line\nnext","totp_secret":"JBSW"})");
    EXPECT_EQ(read_plaintext(text).value(), payload);
    EXPECT_EQ(write_plaintext({}), R"({"username":"","password":"","url":"","notes":"","totp_secret":""})");
}

// A column is the number of characters read so far on the line. A missing field is noticed at the
// closing brace, column 53 in the one-line case, and a repeated one at the end of its second key:
// 16 characters up to the comma plus 10 for the quoted name give 26.
TEST(EntryPayload, ReaderMessagesCarryTheirPosition) {
    struct Case {
        std::string text, error;
    };
    const Case cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  ", "EOF while parsing a value at line 1 column 2"},
        {R"({"username":"a","password":"b","url":"c","notes":"d"})", "missing field `totp_secret` at line 1 column 53"},
        {"{}", "missing field `username` at line 1 column 2"},
        {"{\n\"username\":\"a\",\"password\":\"b\",\"url\":\"c\",\"notes\":\"d\"\n}",
         "missing field `totp_secret` at line 3 column 1"},
        {R"({"username":5,"password":"b","url":"c","notes":"d","totp_secret":""})",
         "invalid type: integer `5`, expected a string at line 1 column 13"},
        {R"({"username":"a","username":"b"})", "duplicate field `username` at line 1 column 26"},
        {R"(["a","b","c","d","e"])", "invalid type: sequence, expected struct EntryPlaintext at line 1 column 21"},
        {R"({"username":"a")", " at line 1 column 16"},
    };
    for (const Case& c : cases) {
        auto read = read_plaintext(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        // An expectation that starts with " at" pins only the position and leaves the wording of
        // the syntax error open.
        if (c.error.starts_with(" at")) {
            EXPECT_TRUE(read.error().ends_with(c.error)) << read.error();
        } else {
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
    // Unknown fields are skipped whole. The '}' inside a string here would end the skip early if
    // brackets were counted without regard to quotes.
    auto extra = read_plaintext(R"({"x":{"y":[1,"}"]},"username":"a","password":"b","url":"c","notes":"d","totp_secret":"e"})");
    ASSERT_TRUE(extra.has_value()) << extra.error();
    EXPECT_EQ(extra->totp_secret, "e");
}
