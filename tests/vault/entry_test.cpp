/*
 * Pins the JSON text written for vault entries, the reading of new-entry input from JSON, and
 * which entry fields are decrypted under a key. Entries are built in memory, handed to the vault
 * functions and compared with whole literal strings, so a change in key order, escaping or error
 * wording fails a test. Input text goes through json::parse_strict and then
 * vault::entry_input_from_json, and an error from either step is compared as plain text. The
 * decryption test encrypts its own fields and reads them back under a wrong key and then the right
 * one.
 */
#include "test_support.h"
#include "vault/entry.h"

#include <gtest/gtest.h>

namespace {

using test_support::key_of;

// Gives the optional fields a value and sets the three flags to true, so that the golden text
// shows the opposite of the null and false defaults checked in the next test.
vault::Entry sample_entry() {
    vault::Entry e;
    e.id = 42;
    e.title = "Correo \"trabajo\"";
    e.username = "ana\\b";
    e.password_enc = "cGFzcw==";
    e.url = "https://example.org/a/b";
    // Newline, tab and U+0001 must come out as escapes, while the two-byte í passes through
    // unescaped.
    e.notes = "línea 1\nlínea 2\t\u0001";
    e.category = "Trabajo";
    e.created_at = "2024-01-02T03:04:05+00:00";
    e.updated_at = "2024-01-02T03:04:06.5+00:00";
    e.cloud_id = "c-1";
    e.client_updated_at = "2024-01-02T03:04:06+00:00";
    e.is_deleted = true;
    e.synced_at = "2024-01-02T03:04:07+00:00";
    e.is_favorite = true;
    e.entry_type = "card";
    e.has_totp = true;
    // This is JSON held as text: the writer must emit it as a quoted string with inner quotes
    // escaped, not as a nested array.
    e.custom_fields = R"([{"k":"v"}])";
    e.tags = "a,b";
    e.last_used_at = "2024-01-02T03:04:08+00:00";
    // The secret must not reach the output. The golden text has no totp_secret key and tells only
    // of has_totp.
    e.totp_secret = "never-written";
    return e;
}

TEST(EntryJson, GoldenKeyOrderAndEscaping) {
    // Adjacent raw literals join into one string without white space, so the backslashes below are
    // the very characters expected in the output.
    const std::string expected =
        R"([{"id":42,"title":"Correo \"trabajo\"","username":"ana\\b","password_enc":"cGFzcw==",)"
        R"("url":"https://example.org/a/b","notes":"línea 1\nlínea 2\t\u0001","category":"Trabajo",)"
        R"("created_at":"2024-01-02T03:04:05+00:00","updated_at":"2024-01-02T03:04:06.5+00:00",)"
        R"("cloud_id":"c-1","client_updated_at":"2024-01-02T03:04:06+00:00","is_deleted":true,)"
        R"("synced_at":"2024-01-02T03:04:07+00:00","is_favorite":true,"entry_type":"card","has_totp":true,)"
        R"("custom_fields":"[{\"k\":\"v\"}]","tags":"a,b","last_used_at":"2024-01-02T03:04:08+00:00"}])";
    EXPECT_EQ(vault::serialize_entries({sample_entry()}), expected);
}

// Only cloud_id, synced_at and last_used_at turn into null when unset. The other unset texts,
// client_updated_at among them, are written as empty strings.
TEST(EntryJson, AbsentOptionalsAreNullAndEmptyListIsBrackets) {
    vault::Entry e;
    e.id = -1;
    e.title = "t";
    e.entry_type = "password";
    e.custom_fields = "[]";
    const std::string expected =
        R"([{"id":-1,"title":"t","username":"","password_enc":"","url":"","notes":"","category":"",)"
        R"("created_at":"","updated_at":"","cloud_id":null,"client_updated_at":"","is_deleted":false,)"
        R"("synced_at":null,"is_favorite":false,"entry_type":"password","has_totp":false,)"
        R"("custom_fields":"[]","tags":"","last_used_at":null}])";
    EXPECT_EQ(vault::serialize_entries({e}), expected);
    EXPECT_EQ(vault::serialize_entries({}), "[]");

    // Nesting the arrays made by to_json must give the same bytes as serialize_entries, which
    // keeps the two routes to JSON in step.
    json::Value groups = json::Value::array();
    groups.push_back(vault::to_json(std::vector<vault::Entry>{e}));
    groups.push_back(vault::to_json(std::vector<vault::Entry>{}));
    EXPECT_EQ(json::write(groups), "[" + vault::serialize_entries({e}) + ",[]]");
}

// An object may omit entry_type, totp_secret, custom_fields and tags, but a null for one of them
// is a type error, not an omission. Unknown keys are ignored and keys are case-sensitive, so
// "Title":null does no harm.
TEST(EntryInputReader, ObjectAndArrayForms) {
    struct Case {
        std::string input;
        std::string expected;  // fields joined by "|", or the error text
    };
    // Holds the six required members without braces, so that a case can append more members before
    // closing the object.
    const std::string six = R"("title":"T","username":"U","password":"P","url":"L","notes":"N","category":"C")";
    // Array input is positional: six to nine elements leave the rest at their defaults, five or
    // fewer report the length found, and eleven are rejected as too many. Missing object fields
    // are reported one at a time, so {} names only title.
    const Case cases[] = {
        {"{" + six + "}", "T|U|P|L|N|C|password||[]|"},
        {"{" + six + R"(,"entry_type":"note","totp_secret":"S","custom_fields":"[1]","tags":"x"})",
         "T|U|P|L|N|C|note|S|[1]|x"},
        {"{" + six + R"(,"id":5,"Title":null,"extra":{}})", "T|U|P|L|N|C|password||[]|"},
        {"{" + six + R"(,"entry_type":null})", "invalid type: null, expected a string"},
        {"{" + six + R"(,"tags":7})", "invalid type: integer `7`, expected a string"},
        {"{" + six + R"(,"custom_fields":[]})", "invalid type: sequence, expected a string"},
        {R"({"title":null,"username":"U"})", "invalid type: null, expected a string"},
        {R"({"username":"U","password":"P","url":"L","notes":"N"})", "missing field `title`"},
        {R"({"title":"T","username":"U","password":"P","url":"L","notes":"N"})", "missing field `category`"},
        {R"({"title":"T","password":"P","url":"L","notes":"N","category":"C"})", "missing field `username`"},
        {"{}", "missing field `title`"},
        {"{" + six + R"(,"title":"again"})", "duplicate field `title`"},
        {R"(["T","U","P","L","N","C"])", "T|U|P|L|N|C|password||[]|"},
        {R"(["T","U","P","L","N","C","note"])", "T|U|P|L|N|C|note||[]|"},
        {R"(["T","U","P","L","N","C","note","S","[2]"])", "T|U|P|L|N|C|note|S|[2]|"},
        {R"(["T","U","P","L","N","C","note","S","[2]","g"])", "T|U|P|L|N|C|note|S|[2]|g"},
        {R"(["T","U","P","L","N"])", "invalid length 5, expected struct EntryInput with 10 elements"},
        {"[]", "invalid length 0, expected struct EntryInput with 10 elements"},
        {R"(["T","U","P","L","N","C","note","S","[2]","g","x"])", "invalid length 11, expected fewer elements in array"},
        {R"(["T","U",3,"L","N","C"])", "invalid type: integer `3`, expected a string"},
        {R"(["T","U","P","L","N","C",null])", "invalid type: null, expected a string"},
        {"null", "invalid type: null, expected struct EntryInput"},
        {R"("T")", R"(invalid type: string "T", expected struct EntryInput)"},
        {"1.5", "invalid type: floating point `1.5`, expected struct EntryInput"},
        {"true", "invalid type: boolean `true`, expected struct EntryInput"},
    };
    for (const auto& c : cases) {
        // A parse failure is put into the same expected type as a reader failure, so a case need
        // not say which of the two steps rejects its input.
        auto value = json::parse_strict(c.input);
        auto input = value ? vault::entry_input_from_json(*value)
                           : std::expected<vault::EntryInput, std::string>(std::unexpected(value.error()));
        std::string got;
        if (input) {
            // Only the title goes without a leading bar, and the pointer comparison keeps it so
            // even for empty fields. Ten fields always give nine bars: "T|U|P|L|N|C|password||[]|"
            // has an empty totp_secret and empty tags.
            for (const std::string* f : {&input->title, &input->username, &input->password, &input->url,
                                         &input->notes, &input->category, &input->entry_type, &input->totp_secret,
                                         &input->custom_fields, &input->tags})
                got += (got.empty() && f == &input->title ? "" : "|") + *f;
        } else {
            got = input.error();
        }
        EXPECT_EQ(got, c.expected) << c.input;
    }
}

TEST(DecryptEntries, SixFieldsUnderTheRightKeyOnly) {
    const auto key = key_of(7);
    const auto other = key_of(8);
    auto enc = [&](std::string_view s) { return crypto::encrypt(s, key.bytes()).value(); };

    vault::Entry e;
    e.title = enc("Título");
    e.username = enc("ana");
    e.password_enc = enc("secreto");
    // Not ciphertext, so decryption fails even under the right key and the stored text must be
    // kept.
    e.url = "plain://left-as-is";
    e.notes = "";
    e.category = "General";
    e.custom_fields = enc("[]");
    e.tags = enc("a, b");
    e.totp_secret = enc("JBSWY3DP");
    // Differs only in its id, which lets plain[1].id show that the input order is kept.
    vault::Entry second = e;
    second.id = 2;

    // Under the wrong key no field decrypts, and a failure must hand back the stored text instead
    // of dropping the entry. Comparing the JSON does not cover totp_secret, since the writer
    // leaves it out.
    const auto as_stored = vault::decrypt_entries({e, second}, other.bytes());
    ASSERT_EQ(as_stored.size(), 2u);
    EXPECT_EQ(vault::serialize_entries(as_stored), vault::serialize_entries({e, second}));

    const auto plain = vault::decrypt_entries({e, second}, key.bytes());
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[1].id, 2);
    for (const auto& p : plain) {
        EXPECT_EQ(p.title, "Título");
        EXPECT_EQ(p.username, "ana");
        EXPECT_EQ(p.url, "plain://left-as-is");
        EXPECT_EQ(p.notes, "");
        EXPECT_EQ(p.custom_fields, "[]");
        EXPECT_EQ(p.tags, "a, b");
        // The password and the TOTP secret stay encrypted in the result even under the right key,
        // so a list of entries never carries them in plain form.
        EXPECT_EQ(p.password_enc, e.password_enc);
        EXPECT_EQ(p.totp_secret, e.totp_secret);
        EXPECT_EQ(p.category, "General");
    }
}

// These are the same values that the reader test expects for omitted fields.
TEST(EntryDefaults, Values) {
    EXPECT_EQ(vault::default_entry_type(), "password");
    EXPECT_EQ(vault::default_custom_fields(), "[]");
}

}  // namespace
