/*
 * Runs the team commands against a local backend and checks both sides of each exchange: what a
 * command returns and which requests the backend logged. Each test starts its backend first and
 * then a user or a bare host; commands go in by name with JSON arguments and come back as a value
 * or an error text. The backend can be scripted to answer a path with a chosen status and body,
 * which is how refusals, broken answers and held requests are produced. Rows that no command would
 * write are posted straight to its tables. The request log is shared by everything in a test, so
 * checks read its last matching entry or empty it first.
 */
#include "app/commands_team.h"
#include "sync/team/entries.h"
#include "sync/team/members.h"
#include "sync/team/team.h"
#include "team_fixture.h"
#include "vault/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <thread>

using test_support::LocalBackend;
using test_support::TeamUser;

namespace {

// Header names are compared in lower case, so callers must pass a lower-case name. A missing
// header yields a marker text instead of an error, which lets a test assert absence with an
// ordinary string comparison.
std::string header(const json::Value& request, std::string name) {
    for (const auto& [key, value] : request["headers"].items()) {
        std::string lower = key;
        // The parameter is unsigned char because std::tolower is undefined for negative values,
        // which a plain char may hold.
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower == name) return value.get<std::string>();
    }
    return "<absent>";
}

// Keeps the order in which the object iterates, so comparing the result with a vector checks field
// order as well as the set of fields.
std::vector<std::string> keys_of(const json::Value& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// The prefix also matches paths that carry a query string. Null comes back when nothing matched,
// so a check on a field then fails on the comparison with the expected value.
json::Value last_request(LocalBackend& backend, const std::string& prefix) {
    const json::Value all = backend.requests(prefix);
    return all.empty() ? json::Value(nullptr) : all.back();
}

// A logged body is the raw text that was sent, so each one is parsed again. The result follows
// request order, which the tests rely on when they index it.
json::Value audit_calls(LocalBackend& backend) {
    json::Value bodies = json::Value::array();
    for (const json::Value& r : backend.requests("/rest/v1/rpc/log_team_action"))
        bodies.push_back(json::Value::parse(r["body"].get<std::string>()));
    return bodies;
}

// The error text is streamed only when the expectation fails, so error() is never read on a
// successful result. After a failure the caller gets an empty object and the test runs on.
json::Value create_category(TeamUser& user, const std::string& name) {
    auto created = user.call("team_create_category", {{"name", name}});
    EXPECT_TRUE(created.has_value()) << created.error();
    return created.value_or(json::Value::object());
}

// Fills all six fields because the command refuses an entry that lacks one, as the update test
// shows with a missing username.
json::Value entry_input(const std::string& title, const std::string& password = "pw") {
    return {{"title", title}, {"username", "ana"}, {"password", password}, {"url", "https://x.es"}, {"notes", ""},
            {"totp_secret", ""}};
}

// Rows (one object, or an array of them) written straight to the stand-in, as another client
// might have written them.
void insert_raw_rows(LocalBackend& backend, TeamUser& user, const std::string& table, const json::Value& rows) {
    // Uses the user's own token, so the rows arrive as that user's, but without the checks and
    // encryption the commands apply.
    cloud::client::SupabaseClient client;
    auto sent = client.send("POST", backend.url("/rest/v1/" + table), client.headers(user.token), json::write(rows));
    // An ASSERT returns only from this helper. The failure is recorded, yet the calling test
    // continues with its next line.
    ASSERT_TRUE(sent.has_value());
    ASSERT_EQ(sent->status, 201) << sent->body;
}

// The payload is stored exactly as given, so a test can pass ciphertext made with another key,
// incomplete content or an empty text.
json::Value raw_entry(TeamUser& user, const std::string& category_id, const std::string& title,
                      const std::string& data_enc) {
    return {{"team_category_id", category_id}, {"created_by", user.user_id}, {"title", title}, {"data_enc", data_enc}};
}

void insert_raw_entry(LocalBackend& backend, TeamUser& user, const std::string& category_id, const std::string& title,
                      const std::string& data_enc) {
    insert_raw_rows(backend, user, "team_entries", raw_entry(user, category_id, title, data_enc));
}

}  // namespace

// Follows one category through creation, renaming and listing, checking for each step the request,
// the audit call and the usage event.
TEST(TeamCommands, CategoryRequestsAuditAndEvents) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");

    // Creation keeps the surrounding blanks of a name, in the row as in the audit label, whereas
    // the rename below trims them.
    const json::Value category = create_category(ana, "  Ops  ");
    EXPECT_EQ(category["name"], "  Ops  ");
    EXPECT_EQ(category["owner_id"], ana.user_id);
    // A 32-byte key in base64 takes 44 characters: ten groups of three bytes give 40, and the last
    // two bytes give three characters and one padding sign.
    EXPECT_EQ(category["enc_key"].get<std::string>().size(), 44u);
    EXPECT_EQ(keys_of(category), (std::vector<std::string>{"id", "owner_id", "name", "enc_key", "created_at"}));

    const json::Value insert = last_request(backend, "/rest/v1/team_categories");
    EXPECT_EQ(insert["method"], "POST");
    EXPECT_EQ(insert["path"], "/rest/v1/team_categories");
    EXPECT_EQ(header(insert, "prefer"), "return=representation");
    EXPECT_EQ(header(insert, "authorization"), "Bearer " + ana.token);
    EXPECT_NE(header(insert, "apikey"), "<absent>");
    // Comparing the whole text rather than single fields also rules out extra fields and pins
    // their order.
    EXPECT_EQ(insert["body"], json::write(json::Value{{"enc_key", category["enc_key"]}, {"name", "  Ops  "},
                                                      {"owner_id", ana.user_id}}));

    const std::string id = category["id"];
    // U+3000 is the ideographic space, so trimming has to cover Unicode white space and not just
    // ASCII. The blank inside the name stays.
    ASSERT_TRUE(ana.call("team_rename_category", {{"categoryId", id}, {"newName", "\u3000 Ops 2 \n"}}).has_value());
    const json::Value rename = last_request(backend, "/rest/v1/team_categories");
    EXPECT_EQ(rename["method"], "PATCH");
    EXPECT_EQ(rename["body"], R"({"name":"Ops 2"})");
    EXPECT_EQ(header(rename, "prefer"), "return=representation");  // a rename that changes no row is refused

    // One audit call per change, in order: index 0 is the creation, index 1 the rename, whose
    // label is the trimmed name that was stored.
    const json::Value audits = audit_calls(backend);
    ASSERT_EQ(audits.size(), 2u);
    EXPECT_EQ(json::write(audits[0]),
              json::write(json::Value{{"p_action", "category_created"}, {"p_category_id", id}, {"p_details", json::Value::object()},
                                      {"p_target_label", "  Ops  "}}));
    EXPECT_EQ(audits[1]["p_target_label"], "Ops 2");

    const json::Value listed = ana.call("team_list_categories").value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["name"], "Ops 2");
    // That this is the last request shows that a page with fewer than 1000 rows ends the reading.
    // Ordering by id after created_at gives rows with equal times a fixed place, so pages neither
    // repeat nor skip them.
    EXPECT_EQ(last_request(backend, "/rest/v1/team_categories")["path"],
              "/rest/v1/team_categories?select=*&order=created_at.asc,id.asc&limit=1000&offset=0");

    // Three commands have run but two events are expected, since the listing reports none. The
    // names are sorted before the comparison so that the order of arrival doesn't matter.
    const json::Value events = test_support::usage_events(backend, ana.install_id(), 2);
    ASSERT_EQ(events.size(), 2u);
    for (const json::Value& e : events) EXPECT_EQ(e["event_type"], "feature_used");
    std::vector<std::string> names = {events[0]["props"]["name"], events[1]["props"]["name"]};
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"team_create_category", "team_rename_category"}));
}

// Checks that ids are escaped before they enter a query, and that an empty label, a missing label
// and a zero limit are each sent as what they are.
TEST(TeamCommands, IdsStayInsideTheirFilterAndLabelsKeepNullVersusEmpty) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    // Unescaped, the ampersand would start a second parameter and the hash would cut the rest of
    // the URL off, so the filter would cover other rows. Escaped, the id becomes c%26x%3D1%23frag.
    const std::string odd = "c&x=1#frag";

    // These ids match no row, which is a refusal; answered as if they had matched one.
    for (const char* table : {"/rest/v1/team_members", "/rest/v1/team_entries"})
        backend.script({{"method", "DELETE"}, {"path", table}, {"status", 200}, {"body", "[{}]"}});
    ASSERT_TRUE(ana.call("team_remove_member", {{"categoryId", odd}, {"memberId", "m#1&"}, {"memberLabel", ""}}).has_value());
    EXPECT_EQ(last_request(backend, "/rest/v1/team_members")["path"],
              "/rest/v1/team_members?team_category_id=eq.c%26x%3D1%23frag&member_id=eq.m%231%26");
    // Although a category id is passed too, the filter names the entry id alone.
    ASSERT_TRUE(ana.call("team_delete_entry", {{"entryId", odd}, {"categoryId", odd}, {"title", "T"}}).has_value());
    EXPECT_EQ(last_request(backend, "/rest/v1/team_entries")["path"], "/rest/v1/team_entries?id=eq.c%26x%3D1%23frag");
    // A null limit becomes 100, while the zero in the next call is sent as zero and not replaced
    // by that default.
    ASSERT_TRUE(ana.call("team_list_audit_log", {{"categoryId", odd}, {"limit", nullptr}}).has_value());
    EXPECT_EQ(last_request(backend, "/rest/v1/team_audit_log")["path"],
              "/rest/v1/team_audit_log?team_category_id=eq.c%26x%3D1%23frag&select=*&order=created_at.desc&limit=100");
    ASSERT_TRUE(ana.call("team_list_audit_log", {{"categoryId", "c"}, {"limit", 0}}).has_value());
    EXPECT_TRUE(last_request(backend, "/rest/v1/team_audit_log")["path"].get<std::string>().ends_with("&limit=0"));

    // The calls above touched no category of hers, so their audit calls were refused and they
    // still succeeded; the owner's own membership cannot be left.
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"];
    ASSERT_TRUE(ana.call("team_leave", {{"categoryId", id}}).has_value() == false);
    // The first two audits come from the calls made before the category existed. Creating it logs
    // one of its own, so the leave attempt is read from the end of the list and not from index 2.
    const json::Value audits = audit_calls(backend);
    ASSERT_GE(audits.size(), 3u);
    // Compared in written form, because the JSON text "" and null must not be mistaken for each
    // other.
    EXPECT_EQ(json::write(audits[0]["p_target_label"]), R"("")");   // remove_member, empty label
    EXPECT_EQ(json::write(audits[1]["p_target_label"]), R"("T")");  // delete_entry
    EXPECT_TRUE(audits.back()["p_target_label"].is_null());          // leave: null, written before the deletion
    EXPECT_EQ(audits.back()["p_action"], "member_left");
}

// A sign-out on another device: the auth service refuses the token ("No autenticado" before),
// the refresh is refused too, and the command answers the expiry with the vault shut.
TEST(TeamCommands, ASessionEndedElsewhereIsAnExpiry) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    backend.control("POST", "/accounts/" + ana.user_id + "/sign-out");
    EXPECT_EQ(ana.call("team_create_category", {{"name", "Ops"}}).error(),
              "Tu sesión cloud ha caducado. Inicia sesión de nuevo.");
    // The vault must be locked here, in contrast to the listing failures further down, which leave
    // it open.
    EXPECT_FALSE(ana.host.state().lock()->is_unlocked());
}

TEST(TeamCommands, NoSessionSendsNothing) {
    LocalBackend backend(test_support::autoconfirmed());
    // A bare host instead of a TeamUser, so there is no signed-in account behind the calls.
    test_support::CommandHost host;
    struct Case {
        const char* command;
        json::Value args;
    };
    // The key "k" is not a usable one, yet the expected error is about the session: that check has
    // to come before the key is decoded.
    const Case cases[] = {
        {"team_list_categories", json::Value::object()},
        {"team_create_category", {{"name", "x"}}},
        {"team_list_entries", {{"categoryId", "c"}, {"encKey", "k"}}},
        {"team_leave", {{"categoryId", "c"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host.call(c.command, c.args).error(), "No hay sesión cloud activa") << c.command;
    }
    // Both prefixes must be empty: neither a data request nor an attempt to refresh a session may
    // go out.
    EXPECT_TRUE(backend.requests("/rest/v1").empty());
    EXPECT_TRUE(backend.requests("/auth/v1").empty());
}

TEST(TeamCommands, FailedAuditDoesNotFailCommandsAndUnreadListingsSaySo) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"], key = category["enc_key"];

    // The audit call made by the next command gets a 500. The entry has been stored by then, so
    // the command must still return it.
    backend.script({{"path", "/rest/v1/rpc/log_team_action"}, {"status", 500}, {"body", ""}});
    auto added = ana.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry_input("Mail")}});
    ASSERT_TRUE(added.has_value()) << added.error();
    EXPECT_EQ((*added)["team_category_id"], id);
    EXPECT_EQ((*added)["created_by"], ana.user_id);

    // An empty list would say there is nothing; a 401 or 403 whose session a refresh keeps is
    // the listing's own error, not an expiry.
    struct Case {
        const char* command;
        int status;
        const char* body;
        const char* error;
    };
    // The cases cover the ways a listing can fail: a message taken from the body, a status with an
    // empty body, valid JSON of the wrong shape, text that isn't JSON, and a 401 that doesn't end
    // the session.
    const Case listings[] = {
        {"team_list_entries", 403, R"({"message":"no"})", "Error en lectura de datos del equipo: no"},
        {"team_list_categories", 500, "", "Error del servidor (500) en lectura de datos del equipo. Inténtalo de nuevo."},
        {"team_list_members", 200, R"({"a":1})", "Error del servidor: invalid type: map, expected a sequence"},
        {"team_list_invitations", 200, "not json", "Error del servidor: "},
        {"team_list_audit_log", 401, "", "Error del servidor (401) en lectura de datos del equipo. Inténtalo de nuevo."}};
    for (const Case& c : listings) {
        // Members are read through a function call, the other listings from tables. The last
        // branch takes any remaining command as the audit log, so a new case needs its own branch
        // here.
        const std::string path = std::string(c.command) == "team_list_members" ? "/rest/v1/rpc/list_team_members"
                                 : std::string(c.command) == "team_list_entries" ? "/rest/v1/team_entries"
                                 : std::string(c.command) == "team_list_categories" ? "/rest/v1/team_categories"
                                 : std::string(c.command) == "team_list_invitations" ? "/rest/v1/team_invitations"
                                                                                      : "/rest/v1/team_audit_log";
        backend.script({{"path", path}, {"status", c.status}, {"body", c.body}});
        // The same arguments go to every listing, and commands that don't need one of them ignore
        // it.
        auto listed = ana.call(c.command, {{"categoryId", id}, {"encKey", key}});
        ASSERT_FALSE(listed.has_value()) << c.command;
        // Only the start is compared, because for the body that isn't JSON the expected text stops
        // before the parser's own wording.
        EXPECT_TRUE(listed.error().starts_with(c.error)) << c.command << ": " << listed.error();
        // A refused listing is not a lost session, so the vault stays open.
        EXPECT_TRUE(ana.host.state().lock()->is_unlocked()) << c.command;
    }

    // A success status with no row in it leaves nothing to return, so the command reports an error
    // instead of an empty category. Adding an entry does the same below, with its own wording.
    backend.script({{"path", "/rest/v1/team_categories"}, {"status", 201}, {"body", "[]"}});
    EXPECT_EQ(ana.call("team_create_category", {{"name", "x"}}).error(),
              "Error del servidor: Sin respuesta al crear categoría");
    backend.script({{"path", "/rest/v1/team_entries"}, {"status", 201}, {"body", "[]"}});
    EXPECT_EQ(ana.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry_input("x")}}).error(),
              "Error del servidor: Sin respuesta");
    backend.script({{"path", "/rest/v1/team_categories"}, {"status", 400}, {"body", R"({"message":"boom"})"}});
    EXPECT_EQ(ana.call("team_delete_category", {{"categoryId", id}}).error(), "Error en eliminar categoría team: boom");
    // An answer of 200 whose error field holds a number is not taken as a refusal, so the command
    // succeeds.
    backend.script({{"path", "/rest/v1/rpc/set_team_member_role"}, {"status", 200}, {"body", R"({"error":3})"}});
    EXPECT_TRUE(ana.call("team_set_member_role",
                         {{"categoryId", id}, {"memberId", "x"}, {"role", "owner"}, {"memberLabel", "X"}})
                    .has_value());
    // The member label is not part of this body; only the ids and the role are sent to the
    // function.
    EXPECT_EQ(last_request(backend, "/rest/v1/rpc/set_team_member_role")["body"],
              R"({"p_category_id":")" + id + R"(","p_member_id":"x","p_role":"owner"})");
}

// One unreadable row must not hide the others, but if none can be read the key is probably wrong,
// and an error is better than a list of blanks.
TEST(TeamEntries, UnreadableRowsListBlankUnlessNoRowReads) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"], key = category["enc_key"];

    // No rows at all is a valid, empty result and must not be confused with rows that all fail to
    // decrypt.
    const json::Value empty = ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value();
    EXPECT_EQ(empty, json::Value::array());

    // The content is complete and well formed, so the only reason the row can't be read is that
    // its key is not the category's.
    const auto other_key = test_support::key_of(3);
    const std::string foreign = crypto::encrypt(R"({"username":"u","password":"p","url":"","notes":"","totp_secret":""})",
                                                other_key.bytes())
                                    .value();
    insert_raw_entry(backend, ana, id, "Foreign", foreign);
    auto only_foreign = ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}});
    ASSERT_FALSE(only_foreign.has_value());
    EXPECT_EQ(only_foreign.error(), "Error de cifrado: Descifrado fallido — contraseña incorrecta o datos corruptos");

    // From here one row of two can be read, so the same foreign row that caused an error on its
    // own is now listed with blank fields.
    ASSERT_TRUE(ana.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry_input("Mail", "s3cret")}})
                    .has_value());
    // The title travels in plain text, while the user name and password have no field of their own
    // and exist only inside data_enc.
    const json::Value added_body = json::Value::parse(last_request(backend, "/rest/v1/team_entries")["body"].get<std::string>());
    EXPECT_EQ(keys_of(added_body), (std::vector<std::string>{"created_by", "data_enc", "team_category_id", "title"}));

    const json::Value listed = ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value();
    ASSERT_EQ(listed.size(), 2u);
    // The title survives because it is a plain column. So do the id and the creator, and the id is
    // what a deletion needs.
    EXPECT_EQ(listed[0]["title"], "Foreign");
    EXPECT_EQ(listed[0]["password"], "");
    EXPECT_EQ(listed[0]["created_by"], ana.user_id);
    EXPECT_FALSE(listed[0]["id"].get<std::string>().empty());
    EXPECT_EQ(listed[1]["title"], "Mail");
    EXPECT_EQ(listed[1]["password"], "s3cret");

    // The blank row can still be deleted by the dialog that lists it.
    ASSERT_TRUE(ana.call("team_delete_entry", {{"entryId", listed[0]["id"]}, {"categoryId", id}, {"title", "Foreign"}})
                    .has_value());
    EXPECT_EQ(ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value().size(), 1u);
}

// The payload decrypts with the right key but lacks totp_secret, so the failure comes from parsing
// and not from decryption.
TEST(TeamEntries, PayloadMissingAFieldFailsWithItsPosition) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"], key = category["enc_key"];
    const auto team_key = cloud::team::decode_key(key).value();
    insert_raw_entry(backend, ana, id, "Old",
                     crypto::encrypt(R"({"username":"u","password":"p","url":"","notes":""})", team_key.bytes()).value());
    // The plaintext is 51 characters long and the missing field is noticed at its closing brace,
    // hence column 51.
    EXPECT_EQ(ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).error(),
              "Error del servidor: missing field `totp_secret` at line 1 column 51");
    // This row has no ciphertext at all. Neither row can be read now, and the error reported is
    // still that of the first.
    insert_raw_entry(backend, ana, id, "No payload", "");
    EXPECT_EQ(ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).error(),
              "Error del servidor: missing field `totp_secret` at line 1 column 51");
}

// Updates the same entry twice with equal input, then checks that a bad key or an incomplete entry
// is refused.
TEST(TeamEntries, UpdateSendsSortedBodyAndFreshCiphertext) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"], key = category["enc_key"];
    const json::Value added =
        ana.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry_input("Mail")}}).value();

    std::vector<std::string> sealed;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ana.call("team_update_entry", {{"entryId", added["id"]}, {"categoryId", id}, {"encKey", key},
                                                   {"entry", entry_input("Mail 2", "new")}})
                        .has_value());
        const json::Value patch = last_request(backend, "/rest/v1/team_entries");
        EXPECT_EQ(patch["method"], "PATCH");
        const json::Value body = json::Value::parse(patch["body"].get<std::string>());
        // The creator and the category are left out, so an update can't change them.
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"data_enc", "title", "updated_at"}));
        EXPECT_TRUE(body["updated_at"].get<std::string>().ends_with("+00:00"));
        sealed.push_back(body["data_enc"]);
    }
    // Equal plaintext and an equal key must still give different ciphertext, otherwise a reader of
    // the table could tell that nothing had changed.
    EXPECT_NE(sealed[0], sealed[1]);
    const json::Value listed = ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Mail 2");
    EXPECT_EQ(listed[0]["password"], "new");

    // Empties the log, so that finding no entry request afterwards proves the bad key was refused
    // before anything was sent.
    backend.control("DELETE", "/requests");
    // 31 bytes also encode to 44 characters, the same as a valid key, so only the length after
    // decoding tells them apart.
    EXPECT_EQ(ana.call("team_update_entry", {{"entryId", added["id"]}, {"categoryId", id},
                                             {"encKey", crypto::base64_encode(std::vector<std::uint8_t>(31, 1))},
                                             {"entry", entry_input("x")}})
                  .error(),
              "Error de cifrado: enc_key inválida: longitud incorrecta");
    EXPECT_TRUE(backend.requests("/rest/v1/team_entries").empty());
    // Several fields are missing, and the message names just the first of them.
    EXPECT_EQ(ana.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", {{"title", "t"}}}}).error(),
              "invalid args `entry` for command `team_add_entry`: missing field `username`");
}

// The team row has to exist before the local entry goes to the trash; in the other order a refused
// insert would take the entry away from the user.
TEST(TeamEntries, MoveCarriesTheSecretAndTrashesTheLocalEntry) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"], key = category["enc_key"];

    std::int64_t local_id = 0;
    {
        // The vault handle lives in its own block so that it is released before the next command
        // needs the vault.
        auto vault = ana.host.state().lock();
        // The values are positional. Those checked later are the title, the password, the notes,
        // the TOTP secret and the type "card".
        local_id = vault->add_entry({"Bank", "ana", "pin", "https://bank.es", "notes", "Finance", "card",
                                     "JBFHX9CSUMMI2IFV", R"([{"k":"v"}])", "money"})
                       .value();
    }
    // A refused insert leaves the local entry as it was.
    backend.script({{"path", "/rest/v1/team_entries"}, {"status", 403}, {"body", R"({"code":"42501","message":"denied"})"}});
    EXPECT_EQ(ana.call("team_move_local_entry", {{"entryId", local_id}, {"categoryId", id}, {"encKey", key}}).error(),
              "Error en añadir entrada team: denied");
    // The trash is still empty, so the refused attempt can be repeated with the same id.
    EXPECT_EQ(ana.host.state().lock()->get_trash().value().size(), 0u);

    ASSERT_TRUE(ana.call("team_move_local_entry", {{"entryId", local_id}, {"categoryId", id}, {"encKey", key}}).has_value());
    const json::Value listed = ana.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["title"], "Bank");
    EXPECT_EQ(listed[0]["password"], "pin");
    EXPECT_EQ(listed[0]["totp_secret"], "JBFHX9CSUMMI2IFV");
    EXPECT_EQ(listed[0]["notes"], "notes");

    {
        auto vault = ana.host.state().lock();
        const auto trash = vault->get_trash().value();
        ASSERT_EQ(trash.size(), 1u);
        EXPECT_EQ(trash[0].id, local_id);
        EXPECT_EQ(trash[0].entry_type, "card");  // stays with the local entry
        EXPECT_EQ(trash[0].synced_at, std::nullopt);
    }

    // Once trashed, the entry no longer counts as a local one, so a repeated move can't create a
    // second team entry.
    EXPECT_EQ(ana.call("team_move_local_entry", {{"entryId", local_id}, {"categoryId", id}, {"encKey", key}}).error(),
              "Entrada no encontrada");
    const json::Value events = test_support::usage_events(backend, ana.install_id(), 2);
    EXPECT_EQ(events.back()["props"]["name"], "team_move_local_entry");
}

TEST(TeamInvitations, OwnAddressRefusedInAnyWriting) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const std::string id = create_category(ana, "Ops")["id"];
    for (const std::string email : {"ana@example.com", " ANA@Example.com\t"}) {
        EXPECT_EQ(ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", email}}),
                  std::unexpected(std::string("No puedes invitarte a ti mismo")))
            << email;
    }
    // The refusal comes before anything is stored, so no invitation is left behind.
    EXPECT_EQ(ana.call("team_list_invitations", {{"categoryId", id}}).value().size(), 0u);
}

// The insert is held open on the server while the main thread swaps the vault file. The command
// must notice the swap, because the id it holds now means a different entry.
TEST(TeamEntries, MoveRefusesWhenAnotherVaultWasOpenedDuringTheInsert) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"], key = category["enc_key"];
    // Remembered so that the first vault can be reopened at the end and checked as well.
    const std::string first_file = ana.host.state().lock()->db.path();
    const std::string other_file = ana.host.dir().file("other.db");

    std::int64_t local_id = 0;
    {
        auto vault = ana.host.state().lock();
        local_id = vault->add_entry({"Bank", "ana", "pin", "", "", "", "login", "", "", ""}).value();
    }
    // With an empty log, the first request seen on the entries path is the insert made by the
    // move.
    backend.control("DELETE", "/requests");
    // The backend handles the insert but keeps its answer back until the release below, which
    // holds the command at a known point.
    backend.script({{"method", "POST"}, {"path", "/rest/v1/team_entries"}, {"run_handler", true}, {"hold", true}});
    std::expected<json::Value, std::string> moved;
    // The call blocks until the answer arrives, so it needs its own thread. Its result is read
    // only after the join, which keeps the two threads from touching it at once.
    std::thread move([&] {
        moved = ana.call("team_move_local_entry", {{"entryId", local_id}, {"categoryId", id}, {"encKey", key}});
    });
    // Waits for the insert to arrive, for at most 2000 rounds of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && backend.requests("/rest/v1/team_entries").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Another account's file opens while the insert is under way; its first entry has the same id.
    std::int64_t other_id = 0;
    {
        // This works only because the command doesn't keep the vault locked during the request. If
        // it did, this thread would wait for the vault and the command for a release that comes
        // later.
        auto vault = ana.host.state().lock();
        ASSERT_TRUE(vault->switch_database(other_file));
        // Each switch of file is followed by installing a key, here and at the end, before entries
        // are written or read.
        vault->install_key(test_support::key_of(9));
        other_id = vault->add_entry({"Other", "bea", "secret", "", "", "", "login", "", "", ""}).value();
    }
    // Equal ids are what gives the test its force: a move that trashed by id alone would hit the
    // other account's entry without any error.
    ASSERT_EQ(other_id, local_id);
    backend.control("POST", "/release");
    move.join();

    EXPECT_EQ(moved, std::unexpected(std::string(commands::ERR_MOVE_VAULT_CHANGED)));
    auto vault = ana.host.state().lock();
    // Neither vault may lose anything: the open one keeps its own entry, and the first, reopened
    // below, still has the one that was to be moved.
    EXPECT_EQ(vault->get_trash().value().size(), 0u);
    EXPECT_EQ(vault->get_password(other_id).value(), "secret");
    ASSERT_TRUE(vault->switch_database(first_file));
    vault->install_key(test_support::key_of(9));
    EXPECT_EQ(vault->get_trash().value().size(), 0u);
    EXPECT_EQ(vault->get_password(local_id).value(), "pin");
}

// Covers storing, mailing, repeating and revoking invitations. Storing and mailing are separate
// steps, and a failed mail is reported in the result without undoing the invitation.
TEST(TeamInvitations, NormalisedUpsertedAndMailed) {
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"];

    auto first = ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", "\u00a0 Bea@Example.COM \t"}});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)["email_sent"], true);
    EXPECT_TRUE((*first)["email_error"].is_null());
    const std::string token1 = (*first)["token"];
    // The text form of a random UUID: 36 characters in groups of 8, 4, 4, 4 and 12. Index 14
    // follows 8 + 1 + 4 + 1 characters and holds the version digit.
    EXPECT_EQ(token1.size(), 36u);
    EXPECT_EQ(token1[14], '4');

    const json::Value store = last_request(backend, "/rest/v1/team_invitations");
    // Category and address together identify an invitation. With the merge preference, inviting
    // the same address again updates the row instead of failing on the duplicate.
    EXPECT_EQ(store["path"], "/rest/v1/team_invitations?on_conflict=team_category_id,invitee_email");
    EXPECT_EQ(header(store, "prefer"), "return=representation,resolution=merge-duplicates");
    EXPECT_EQ(store["body"], R"({"invitee_email":"bea@example.com","status":"pending","team_category_id":")" + id +
                                 R"(","token":")" + token1 + R"("})");
    const json::Value mail = last_request(backend, "/worker/send-team-invite");
    EXPECT_EQ(mail["body"], R"({"category_name":"Ops","invitee_email":"bea@example.com","token":")" + token1 + R"("})");
    // The mail worker gets the user's token but not the API key that goes with the table requests.
    EXPECT_EQ(header(mail, "authorization"), "Bearer " + ana.token);
    EXPECT_EQ(header(mail, "apikey"), "<absent>");
    EXPECT_EQ(audit_calls(backend).back()["p_target_label"], "bea@example.com");

    auto second = ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", "bea@example.com"}});
    ASSERT_TRUE(second.has_value());
    // Each invitation draws a new token, and since the row is merged the new one replaces the
    // first.
    EXPECT_NE((*second)["token"], token1);
    const json::Value invitations = ana.call("team_list_invitations", {{"categoryId", id}}).value();
    ASSERT_EQ(invitations.size(), 1u);
    EXPECT_EQ(invitations[0]["invitee_email"], "bea@example.com");
    EXPECT_EQ(invitations[0]["status"], "pending");
    // The listing leaves the token out; it is returned only by the invitation itself and sent with
    // the mail.
    EXPECT_FALSE(invitations[0].contains("token"));
    // One row but two mails: repeating an invitation sends a message again, with the new token.
    const json::Value mails = backend.control("GET", "/team-invites");
    ASSERT_EQ(mails.size(), 2u);
    EXPECT_EQ(mails[1]["token"], (*second)["token"]);

    backend.script({{"path", "/worker/send-team-invite"}, {"status", 400}, {"body", ""}});
    auto refused = ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", "cid@example.com"}});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ((*refused)["email_sent"], false);
    // The text is built from the status, its reason phrase and the body, so an empty body leaves
    // the colon and blank at the end. A status without a standard phrase, such as 599, gets a
    // placeholder.
    EXPECT_EQ((*refused)["email_error"], "HTTP 400 Bad Request: ");
    backend.script({{"path", "/worker/send-team-invite"}, {"status", 599}, {"body", "odd"}});
    EXPECT_EQ(ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", "cid@example.com"}})
                  .value()["email_error"],
              "HTTP 599 <unknown status code>: odd");

    // The connection breaks before the worker's answer is complete: the mail counts as not sent.
    backend.script({{"path", "/worker/send-team-invite"}, {"status", 200}, {"body", "{\"ok\":true}"}, {"drop", true}});
    auto unreachable = ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", "dan@example.com"}});
    ASSERT_TRUE(unreachable.has_value());
    EXPECT_EQ((*unreachable)["email_sent"], false);
    // Just checked for not being empty, as the wording of a connection failure comes from the
    // transport.
    EXPECT_FALSE((*unreachable)["email_error"].get<std::string>().empty());
    EXPECT_FALSE((*unreachable)["token"].get<std::string>().empty());

    // create + five invitations; the events of the ones not mailed went out as well.
    const json::Value events = test_support::usage_events(backend, ana.install_id(), 6);
    EXPECT_EQ(std::ranges::count_if(events, [](const json::Value& e) { return e["props"]["name"] == "team_invite_sent"; }), 5);

    const json::Value pending = ana.call("team_list_invitations", {{"categoryId", id}}).value();
    // Five invitations leave three rows: the first address and the second were each invited twice,
    // the third once.
    ASSERT_EQ(pending.size(), 3u);
    // The row is chosen by its id. The address only serves as the audit label and is logged as
    // given, neither lower-cased nor checked against the row.
    ASSERT_TRUE(ana.call("team_revoke_invitation",
                         {{"invitationId", pending[0]["id"]}, {"categoryId", id}, {"inviteeEmail", "Bea"}})
                    .has_value());
    EXPECT_EQ(audit_calls(backend).back()["p_target_label"], "Bea");
    EXPECT_EQ(ana.call("team_list_invitations", {{"categoryId", id}}).value().size(), 2u);
}

// Past the backend's row cap each listing of a category still holds every row, once.
TEST(TeamCommands, ListingsReadPastTheRowCap) {
    // Three more than the 1000 rows of one page, so each listing needs a second request that
    // returns just a few rows.
    constexpr int ROWS = 1003;
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com");
    const json::Value category = create_category(ana, "Ops");
    const std::string id = category["id"].get<std::string>();
    const std::string enc_key = category["enc_key"].get<std::string>();
    const auto key = cloud::team::decode_key(enc_key).value();
    // Encrypted once and shared by all the entries, because only the number of rows matters here.
    const std::string payload = crypto::encrypt(R"({"username":"u","password":"p","url":"","notes":"","totp_secret":""})",
                                                key.bytes())
                                    .value();
    json::Value categories = json::Value::array(), entries = json::Value::array(), invitations = json::Value::array();
    for (int i = 0; i < ROWS; ++i) {
        const std::string n = std::to_string(i);
        categories.push_back({{"name", "c" + n}, {"enc_key", enc_key}, {"owner_id", ana.user_id}});
        entries.push_back(raw_entry(ana, id, "t" + n, payload));
        // The addresses must differ, since category and address together identify an invitation.
        invitations.push_back({{"team_category_id", id}, {"invitee_email", "p" + n + "@example.com"}, {"token", "k" + n}});
    }
    // Rows sent in one request can share a creation time, which is when the order between pages
    // depends on a second sort key.
    insert_raw_rows(backend, ana, "team_categories", categories);
    insert_raw_rows(backend, ana, "team_entries", entries);
    insert_raw_rows(backend, ana, "team_invitations", invitations);

    cloud::client::SupabaseClient client;
    // Takes any row type with an id. Comparing distinct ids with the row count reveals a row read
    // twice, even when another was skipped and the total still looks right.
    const auto distinct = [](const auto& rows) {
        std::set<std::string> ids;
        for (const auto& row : rows) ids.insert(row.id);
        return ids.size();
    };
    struct Case {
        std::string listing;
        std::size_t rows, distinct;
    };
    // Calls the library functions directly, without the command layer, to get typed rows. An error
    // makes value() throw, which fails the test at that line.
    const auto listed_categories = cloud::team::list_categories(client, ana.token).value();
    const auto listed_entries = cloud::team::list_entries(client, ana.token, id, enc_key).value();
    const auto listed_invitations = cloud::team::list_invitations(client, ana.token, id).value();
    const Case cases[] = {
        {"categories", listed_categories.size(), distinct(listed_categories)},
        {"entries", listed_entries.size(), distinct(listed_entries)},
        {"invitations", listed_invitations.size(), distinct(listed_invitations)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.listing);
        // Categories come to 1004, because the one created through the command is listed with the
        // 1003 inserted here.
        EXPECT_EQ(c.rows, static_cast<std::size_t>(ROWS) + (c.listing == "categories" ? 1 : 0));
        EXPECT_EQ(c.distinct, c.rows);
    }
}
