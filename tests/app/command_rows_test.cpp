/*
 * Holds the dispatcher's asynchronous commands to a hand-written table and pins the JSON text of
 * several account records. The first test walks the table, looks each name up with find_command,
 * and compares the mode and then the arguments position by position, so a renamed key, a changed
 * kind or a swapped pair fails. The second encodes records into JSON values and compares what
 * answer_text writes for them. Neither test runs a command, so no vault or network is involved.
 */
#include "app/dispatch.h"
#include "cloud/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using K = dispatch::ArgKind;

// One expected command. The order of args matters, because the test compares by index and does not
// search by key.
struct Row {
    const char* name;
    // Stays empty for a command without arguments; the size check then demands that the dispatcher
    // declares none either.
    std::vector<dispatch::ArgSpec> args;
};

// Every asynchronous command with its argument keys and kinds, in reading order.
const std::vector<Row>& async_rows() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers.
    static const std::vector<Row> rows = {
        {"vault_unlock", {{"password", K::Text}}},
        {"vault_change_password", {{"oldPassword", K::Text}, {"newPassword", K::Text}}},
        {"vault_restore_session", {{"password", K::Text}}},
        {"cloud_login", {{"email", K::Text}, {"password", K::Text}}},
        {"cloud_register", {{"email", K::Text}, {"password", K::Text}, {"displayName", K::Text}}},
        {"cloud_send_signup_otp", {{"email", K::Text}}},
        {"cloud_complete_registration",
         {{"email", K::Text}, {"otp", K::Text}, {"password", K::Text}, {"displayName", K::Text}}},
        {"cloud_logout", {}},
        {"cloud_forgot_password", {{"email", K::Text}}},
        {"cloud_reset_password", {{"email", K::Text}, {"otp", K::Text}, {"newPassword", K::Text}}},
        {"cloud_change_email", {{"newEmail", K::Text}, {"currentPassword", K::Text}}},
        {"cloud_mfa_list_factors", {}},
        {"cloud_mfa_enroll", {{"factorType", K::Text}, {"phone", K::OptionalText}}},
        {"cloud_mfa_challenge", {{"factorId", K::Text}}},
        {"cloud_mfa_verify", {{"factorId", K::Text}, {"challengeId", K::Text}, {"code", K::Text}}},
        {"cloud_mfa_verify_enroll", {{"factorId", K::Text}, {"challengeId", K::Text}, {"code", K::Text}}},
        {"cloud_mfa_unenroll", {{"factorId", K::Text}}},
        {"cloud_oauth_start", {{"provider", K::Text}}},
        {"cloud_oauth_await", {}},
        {"cloud_oauth_unlock", {{"vaultPassword", K::Text}, {"displayName", K::Text}}},
        {"cloud_fetch_profile", {}},
        {"cloud_set_display_name", {{"name", K::Text}}},
        {"cloud_upload_avatar", {{"imageBytes", K::ByteList}, {"fileName", K::Text}, {"mimeType", K::Text}}},
        {"cloud_remove_avatar", {}},
        {"cloud_discord_start", {}},
        {"cloud_discord_status", {}},
        {"cloud_discord_unlink", {}},
        {"recovery_generate", {{"masterPassword", K::Text}}},
        {"recovery_unlock", {{"code", K::Text}}},
        {"recovery_unlock_remote", {{"email", K::Text}, {"code", K::Text}}},
        {"recovery_clear", {}},
        {"trigger_sync", {}},
        {"vault_check_pwned", {}},
        {"check_hibp", {{"password", K::Text}}},
        {"team_create_category", {{"name", K::Text}}},
        {"team_list_categories", {}},
        {"team_delete_category", {{"categoryId", K::Text}}},
        {"team_rename_category", {{"categoryId", K::Text}, {"newName", K::Text}}},
        {"team_invite", {{"categoryId", K::Text}, {"categoryName", K::Text}, {"email", K::Text}}},
        {"team_list_members", {{"categoryId", K::Text}}},
        {"team_list_invitations", {{"categoryId", K::Text}}},
        {"team_remove_member", {{"categoryId", K::Text}, {"memberId", K::Text}, {"memberLabel", K::Text}}},
        {"team_revoke_invitation", {{"invitationId", K::Text}, {"categoryId", K::Text}, {"inviteeEmail", K::Text}}},
        {"team_leave", {{"categoryId", K::Text}}},
        {"team_set_member_role",
         {{"categoryId", K::Text}, {"memberId", K::Text}, {"role", K::Text}, {"memberLabel", K::Text}}},
        {"team_list_entries", {{"categoryId", K::Text}, {"encKey", K::Text}}},
        {"team_add_entry", {{"categoryId", K::Text}, {"encKey", K::Text}, {"entry", K::TeamEntryInput}}},
        {"team_update_entry",
         {{"entryId", K::Text}, {"categoryId", K::Text}, {"encKey", K::Text}, {"entry", K::TeamEntryInput}}},
        {"team_delete_entry", {{"entryId", K::Text}, {"categoryId", K::Text}, {"title", K::Text}}},
        // The one integer entryId: the local entry's.
        {"team_move_local_entry", {{"entryId", K::Integer}, {"categoryId", K::Text}, {"encKey", K::Text}}},
        // Absent or null lists at most 100; the body applies it.
        {"team_list_audit_log", {{"categoryId", K::Text}, {"limit", K::OptionalU32}}},
        {"cloud_send_create",
         {{"name", K::Text}, {"password", K::Text}, {"note", K::Text}, {"expiresInH", K::Integer},
          {"maxViews", K::Integer}}},
        {"cloud_send_list", {}},
        {"cloud_send_delete", {{"sendId", K::Text}}},
    };
    return rows;
}

// Works from the table towards the dispatcher, so a new asynchronous command is covered once it
// has a row here and the expected count has been raised.
TEST(AsyncCommandRows, EachRowReadsItsKeysAndKindsInOrder) {
    // The count catches a row dropped or added by accident, which the loop alone would not notice;
    // change it in the same edit as the table.
    ASSERT_EQ(async_rows().size(), 54u);
    for (const Row& row : async_rows()) {
        // Adds the command's name to failures in this pass, since the checks on mode and size do
        // not print it themselves.
        SCOPED_TRACE(row.name);
        const dispatch::Command* command = dispatch::find_command(row.name);
        // Fatal because the next check dereferences the pointer. It ends the whole test, so the
        // rows after an unknown name are not compared in that run.
        ASSERT_NE(command, nullptr);
        EXPECT_EQ(command->mode, dispatch::Mode::Async);
        // Must hold before the loop, which indexes both lists by the expected size; a shorter list
        // in the dispatcher would otherwise be read past its end.
        ASSERT_EQ(command->args.size(), row.args.size());
        for (std::size_t i = 0; i < row.args.size(); ++i) {
            EXPECT_EQ(command->args[i].key, row.args[i].key) << i;
            EXPECT_EQ(command->args[i].kind, row.args[i].kind) << row.args[i].key;
        }
    }
}

// Compares finished text, so key order, spacing and the choice of null all count. An unset Discord
// id, for example, must be written as null with its key still present, while a set one becomes the
// string "42".
TEST(AsyncCommandRows, AccountRecordsKeepTheirKeyOrder) {
    // The value is encoded while the array is being built, which leaves only the writing to text
    // for the loop.
    struct Case {
        json::Value value;
        const char* expected;
    };
    const Case cases[] = {
        {dispatch::encode::value(cloud::auth::MfaFactor{"f1", "Autenticador", "totp", "verified"}),
         R"({"id":"f1","friendly_name":"Autenticador","factor_type":"totp","status":"verified"})"},
        {dispatch::encode::value(cloud::ProviderSignInOutcome{true, "a@b.c"}), R"({"has_vault":true,"email":"a@b.c"})"},
        {dispatch::encode::value(cloud::Profile{}), R"({"display_name":"","avatar_url":""})"},
        {dispatch::encode::value(cloud::DiscordLinkStatus{}),
         R"({"linked":false,"discord_user_id":null,"discord_username":null})"},
        {dispatch::encode::value(cloud::DiscordLinkStatus{true, "42", "ana"}),
         R"({"linked":true,"discord_user_id":"42","discord_username":"ana"})"},
        {dispatch::encode::value(std::optional<std::string>{}), "null"},
    };
    for (const Case& c : cases) EXPECT_EQ(dispatch::answer_text(c.value), c.expected);
}

}  // namespace
