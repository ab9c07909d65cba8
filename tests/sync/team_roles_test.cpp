/*
 * Plays one team's life through the page's commands against a local backend, with four accounts of
 * different rights: an owner, an admin, a member and an outsider. Each step builds on the ones
 * before it: invitations make the members, the admin's writes make the data that the member is
 * then refused to change, and the audit log read near the end must list what was recorded, newest
 * first. Adding, removing or moving an audited step therefore changes the expected log and the
 * fixed indexes into it.
 */
#include "team_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_support::LocalBackend;
using test_support::TeamUser;

namespace {

// What the invitation page does with a token: the stand-in's own procedure.
void accept(TeamUser& user, const std::string& token) {
    // ASSERT macros need a void function and leave only this helper, so after a failure here the
    // calling test still goes on.
    cloud::client::SupabaseClient client;
    auto answer = client.send("POST", client.rest_url("/rpc/accept_team_invitation"), client.headers(user.token),
                              json::write(json::Value{{"p_token", token}}));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->status, 200) << answer->body;
    // A 200 answer can still carry an error in its body, so the status alone doesn't prove the
    // invitation was accepted.
    ASSERT_FALSE(json::Value::parse(answer->body).contains("error")) << answer->body;
}

json::Value entry(const std::string& title, const std::string& password) {
    return {{"title", title}, {"username", "team"}, {"password", password}, {"url", ""}, {"notes", ""}, {"totp_secret", ""}};
}

struct Listed {
    std::size_t categories, entries, members, audit;
};

// Counts what the four list commands return to `user`. The caller passes the key even for accounts
// without access, so an empty entry list can't be put down to a missing key.
Listed lists_of(TeamUser& user, const std::string& category_id, const std::string& key) {
    const auto size = [&](const char* command, json::Value args) {
        auto answer = user.call(command, std::move(args));
        EXPECT_TRUE(answer.has_value()) << command << ": " << answer.error();
        // A failed call counts as 99 rows, so it can't pass for an empty list where a test expects
        // zero.
        return answer ? answer->size() : 99u;
    };
    return {size("team_list_categories", json::Value::object()),
            size("team_list_entries", {{"categoryId", category_id}, {"encKey", key}}),
            size("team_list_members", {{"categoryId", category_id}}),
            size("team_list_audit_log", {{"categoryId", category_id}})};
}

// A refused insert returns the database's own message, unlike a filtered update or deletion, which
// matches no row and has no such message to pass on.
std::string rls(const std::string& context, const std::string& table) {
    return "Error en " + context + ": new row violates row-level security policy for table \"" + table + "\"";
}

// An update or deletion that the access rules filter out changes no row; it is refused all the same.
std::string no_row_changed(const std::string& context) {
    return "Error del servidor (403) en " + context + ". Inténtalo de nuevo.";
}

}  // namespace

TEST(TeamRoles, OwnerAdminMemberAndOutsider) {
    // The backend comes first because each TeamUser signs up in its constructor; locals are
    // destroyed in reverse order, so it also outlasts the users.
    LocalBackend backend(test_support::autoconfirmed());
    TeamUser ana("ana@example.com"), bea("bea@example.com"), cid("cid@example.com"), dan("dan@example.com");

    const json::Value category = ana.call("team_create_category", {{"name", "Ops"}}).value();
    const std::string id = category["id"], key = category["enc_key"];
    // Bea joins before Cid; the member indexes below and the order of the invitation rows in the
    // log depend on it.
    for (TeamUser* invitee : {&bea, &cid}) {
        auto invited = ana.call("team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", invitee->email}});
        ASSERT_TRUE(invited.has_value()) << invited.error();
        accept(*invitee, (*invited)["token"]);
    }
    const json::Value members = ana.call("team_list_members", {{"categoryId", id}}).value();
    ASSERT_EQ(members.size(), 3u);
    EXPECT_EQ(members[0]["role"], "owner");
    EXPECT_EQ(members[1]["member_email"], "bea@example.com");
    EXPECT_EQ(members[2]["role"], "member");
    ASSERT_TRUE(ana.call("team_set_member_role",
                         {{"categoryId", id}, {"memberId", bea.user_id}, {"role", "admin"}, {"memberLabel", "Bea"}})
                    .has_value());

    // The admin writes entries.
    const json::Value mail = bea.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry("Mail", "m1")}}).value();
    const json::Value bank = bea.call("team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry("Bank", "b1")}}).value();
    ASSERT_TRUE(bea.call("team_update_entry", {{"entryId", mail["id"]}, {"categoryId", id}, {"encKey", key},
                                               {"entry", entry("Mail", "m2")}})
                    .has_value());
    ASSERT_TRUE(bea.call("team_delete_entry", {{"entryId", bank["id"]}, {"categoryId", id}, {"title", "Bank"}}).has_value());

    // The member reads them and is refused every change, with no audit row and no event.
    const json::Value seen = cid.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["password"], "m2");
    EXPECT_EQ(seen[0]["created_by"], bea.user_id);
    // The log holds ten rows by now: one for the category, four for the invitations and their
    // acceptance, one for the role and four for the entries.
    const std::size_t audit_before = ana.call("team_list_audit_log", {{"categoryId", id}}).value().size();
    struct Refused {
        const char* command;
        json::Value args;
        std::string error;
    };
    // The refusal depends on the kind of write: inserts break the row policy, updates and
    // deletions find no row, and the role change has a server message of its own. The invented
    // invitation id matches no row either, so it gives the same 403.
    const Refused refused[] = {
        {"team_add_entry", {{"categoryId", id}, {"encKey", key}, {"entry", entry("Mine", "x")}},
         rls("añadir entrada team", "team_entries")},
        {"team_update_entry", {{"entryId", mail["id"]}, {"categoryId", id}, {"encKey", key}, {"entry", entry("Mine", "x")}},
         no_row_changed("actualizar entrada team")},
        {"team_delete_entry", {{"entryId", mail["id"]}, {"categoryId", id}, {"title", "Mail"}},
         no_row_changed("eliminar entrada team")},
        {"team_invite", {{"categoryId", id}, {"categoryName", "Ops"}, {"email", "eva@example.com"}},
         rls("invitar miembro", "team_invitations")},
        {"team_set_member_role", {{"categoryId", id}, {"memberId", cid.user_id}, {"role", "admin"}, {"memberLabel", "C"}},
         "Error del servidor: Solo el propietario puede cambiar roles"},
        {"team_remove_member", {{"categoryId", id}, {"memberId", bea.user_id}, {"memberLabel", "Bea"}},
         no_row_changed("eliminar miembro")},
        {"team_revoke_invitation", {{"invitationId", "no-such-invitation"}, {"categoryId", id}, {"inviteeEmail", "E"}},
         no_row_changed("revocar invitación")},
    };
    for (const Refused& r : refused) EXPECT_EQ(cid.call(r.command, r.args).error(), r.error) << r.command;
    EXPECT_EQ(ana.call("team_list_audit_log", {{"categoryId", id}}).value().size(), audit_before);
    EXPECT_EQ(cid.install_id(), "");  // made by the first event, so none was sent
    EXPECT_EQ(cid.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value()[0]["password"], "m2");

    // The stand-in answers such writes as the hosted database does: 2xx, no row, nothing changed.
    cloud::client::SupabaseClient client;
    const std::string mail_row = client.rest_url("/team_entries?id=eq." + mail["id"].get<std::string>());
    cloud::client::Headers represent = client.headers(cid.token);
    // With this header the answer lists the changed rows, so "[]" shows that there were none.
    // Without it the 204 looks like that of a successful write, which is why the status alone
    // can't reveal a filtered one.
    represent.emplace_back("Prefer", "return=representation");
    for (const char* method : {"PATCH", "DELETE"}) {
        SCOPED_TRACE(method);
        const std::string body = R"({"title":"Mine"})";
        auto asked = client.send(method, mail_row, represent, std::string_view(body));
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(asked->status, 200);
        EXPECT_EQ(asked->body, "[]");
        auto bare = client.send(method, mail_row, client.headers(cid.token), std::string_view(body));
        ASSERT_TRUE(bare.has_value());
        EXPECT_EQ(bare->status, 204);
    }
    EXPECT_EQ(cid.call("team_list_entries", {{"categoryId", id}, {"encKey", key}}).value()[0]["title"], "Mail");

    // The outsider sees nothing, and the owner cannot be demoted.
    const Listed outsider = lists_of(dan, id, key);
    // Sizes are unsigned, so the sum is zero only if each list is empty.
    EXPECT_EQ(outsider.categories + outsider.entries + outsider.members + outsider.audit, 0u);
    EXPECT_EQ(dan.call("team_list_invitations", {{"categoryId", id}}).value().size(), 0u);
    EXPECT_EQ(ana.call("team_set_member_role",
                       {{"categoryId", id}, {"memberId", ana.user_id}, {"role", "member"}, {"memberLabel", "Ana"}})
                  .error(),
              "Error del servidor: No se puede cambiar el rol del propietario");

    ASSERT_TRUE(ana.call("team_remove_member", {{"categoryId", id}, {"memberId", cid.user_id}, {"memberLabel", "Cid"}})
                    .has_value());
    // Cid still holds the category key and his session; losing the membership is what empties the
    // lists.
    const Listed removed = lists_of(cid, id, key);
    EXPECT_EQ(removed.categories + removed.entries + removed.members + removed.audit, 0u);

    ASSERT_TRUE(bea.call("team_leave", {{"categoryId", id}}).has_value());
    // The owner can't leave: the deletion changes no row, and team_leave reports it under the same
    // context as team_remove_member. With Bea and Cid gone, one of the three members remains.
    EXPECT_EQ(ana.call("team_leave", {{"categoryId", id}}).error(), no_row_changed("eliminar miembro"));
    EXPECT_EQ(ana.call("team_list_members", {{"categoryId", id}}).value().size(), 1u);

    struct Action {
        std::string action, actor;
        json::Value target;
    };
    // Newest first. The target of an entry row is its title, of a role change or removal the label
    // passed in, and of an invitation the invited address; leaving has none, which nullptr
    // expresses as JSON null.
    const std::vector<Action> expected = {
        {"member_left", "ana@example.com", nullptr},  // written before the refused deletion
        {"member_left", "bea@example.com", nullptr},
        {"member_removed", "ana@example.com", "Cid"},
        {"entry_deleted", "bea@example.com", "Bank"},
        {"entry_updated", "bea@example.com", "Mail"},
        {"entry_created", "bea@example.com", "Bank"},
        {"entry_created", "bea@example.com", "Mail"},
        {"member_role_changed", "ana@example.com", "Bea"},
        {"invite_accepted", "cid@example.com", "cid@example.com"},
        {"member_invited", "ana@example.com", "cid@example.com"},
        {"invite_accepted", "bea@example.com", "bea@example.com"},
        {"member_invited", "ana@example.com", "bea@example.com"},
        {"category_created", "ana@example.com", "Ops"},
    };
    const json::Value log = ana.call("team_list_audit_log", {{"categoryId", id}}).value();
    // The loop and the lookups of log[7] index the log, so a wrong size has to end the test here.
    ASSERT_EQ(log.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(log[i]["action"], expected[i].action) << i;
        EXPECT_EQ(log[i]["actor_label"], expected[i].actor) << i;
        EXPECT_EQ(log[i]["target_label"], expected[i].target) << i;
    }
    // Row 7 is the role change, as seven audited actions came after it. The extra parentheses keep
    // the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(log[7]["details"], (json::Value{{"role", "admin"}}));
    EXPECT_EQ(log[7]["actor_id"], ana.user_id);
    EXPECT_EQ(ana.call("team_list_audit_log", {{"categoryId", id}, {"limit", 2}}).value().size(), 2u);

    // A deleted category takes its rows with it.
    const json::Value two = ana.call("team_create_category", {{"name", "Two"}}).value();
    const std::string two_id = two["id"], two_key = two["enc_key"];
    // An accepted invitation gives the member role, so the admin role Bea held in the first
    // category doesn't let her delete this one.
    accept(bea, ana.call("team_invite", {{"categoryId", two_id}, {"categoryName", "Two"}, {"email", bea.email}}).value()["token"]);
    ASSERT_TRUE(ana.call("team_add_entry", {{"categoryId", two_id}, {"encKey", two_key}, {"entry", entry("Wifi", "w")}})
                    .has_value());
    // Bea's view is taken first to show that she could read the rows, so the zeros later come from
    // the deletion.
    const Listed before = lists_of(bea, two_id, two_key);
    EXPECT_EQ(before.categories, 1u);
    EXPECT_EQ(before.entries, 1u);
    EXPECT_EQ(before.members, 2u);
    EXPECT_EQ(bea.call("team_delete_category", {{"categoryId", two_id}}).error(),
              no_row_changed("eliminar categoría team"));
    ASSERT_TRUE(ana.call("team_delete_category", {{"categoryId", two_id}}).has_value());
    const Listed after = lists_of(bea, two_id, two_key);
    EXPECT_EQ(after.categories + after.entries + after.members + after.audit, 0u);
    // The owner's audit list is empty too, so the category's log doesn't outlive it even for her.
    EXPECT_EQ(lists_of(ana, two_id, two_key).audit, 0u);
    EXPECT_EQ(ana.call("team_list_categories").value().size(), 1u);
}
