/*
 * Runs the team commands for categories, members, invitations, shared entries and the audit log.
 * Requests go through with_team, which gets a client and token, calls the given operation and
 * turns its error into display text; changing wraps it and adds a usage event after success. No
 * vault guard is held here while an operation runs. Moving a local entry takes a longer path: it
 * reads the entry from the vault, inserts it for the team, then checks the vault again before
 * deleting the local row.
 */
#include "app/commands_team.h"

#include "cloud/lifecycle.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace commands {

namespace {

namespace team = cloud::team;

constexpr std::string_view FEATURE_USED = "feature_used";
constexpr std::string_view ERR_SELF_INVITE = "No puedes invitarte a ti mismo";

// Locks the vault itself, so it is for callers without a guard; team_move_local_entry already
// holds one at that point and calls maybe_emit directly.
void feature_used(VaultState& state, json::SortedValue props) {
    auto vault = state.lock();
    maybe_emit(*vault, FEATURE_USED, std::move(props));
}

json::SortedValue feature(std::string_view name) { return json::SortedValue{{"name", name}}; }

// The common road: a fresh token and client, the operation, its error as display text.
template <class Op>
auto with_team(VaultState& state, Op&& op) {
    using Result = std::invoke_result_t<Op, team::SupabaseClient&, const std::string&>;
    using Value = typename Result::value_type;
    using Out = TextResult<Value>;
    // pair owns the client and token that op borrows by reference, so op must be done with them
    // when it returns. If no pair can be had, op is not called.
    auto pair = team_client(state);
    if (!pair) return Out(std::unexpected(std::move(pair.error())));
    Result result = op(pair->client, pair->access_token);
    // Converting here gives the commands one error type, whatever error type the operation itself
    // uses.
    if (!result) return Out(std::unexpected(text_after_refusal(state, result.error())));
    // A void result has no value to move out, so the branch is chosen at compile time and the
    // default Out() stands for success.
    if constexpr (std::is_void_v<Value>) return Out();
    else return Out(std::move(*result));
}

// A changing command: the event follows success only.
template <class Op>
auto changing(VaultState& state, json::SortedValue event, Op&& op) {
    // The caller has built the event before the operation starts; on failure it is simply dropped.
    // The lock for the event is taken after the request has ended.
    auto result = with_team(state, std::forward<Op>(op));
    if (result) feature_used(state, std::move(event));
    return result;
}

}  // namespace

// The lambda can capture by reference because it runs to its end before this function returns,
// while the parameters are still alive. The other commands rely on the same.
TextResult<team::TeamCategory> team_create_category(std::string name, VaultState& state) {
    return changing(state, feature("team_create_category"), [&](auto& client, const std::string& token) {
        return team::create_category(client, token, name);
    });
}

// Commands that only read call with_team directly and so report no usage event.
TextResult<std::vector<team::TeamCategory>> team_list_categories(VaultState& state) {
    return with_team(state, [](auto& client, const std::string& token) { return team::list_categories(client, token); });
}

TextResult<void> team_delete_category(std::string category_id, VaultState& state) {
    return changing(state, feature("team_delete_category"), [&](auto& client, const std::string& token) {
        return team::delete_category(client, token, category_id);
    });
}

TextResult<void> team_rename_category(std::string category_id, std::string new_name, VaultState& state) {
    return changing(state, feature("team_rename_category"), [&](auto& client, const std::string& token) {
        return team::rename_category(client, token, category_id, new_name);
    });
}

TextResult<team::TeamInviteResult> team_invite(std::string category_id, std::string category_name, std::string email,
                                               VaultState& state) {
    // Inviting one's own address would only leave a pending row nobody can answer.
    {
        // The guard must end with this block, since changing locks the vault again for its event.
        // Without a session the comparison is skipped and the request goes on to with_team. Both
        // addresses pass through normalise_email, so spellings it makes equal count as the same
        // person.
        auto vault = state.lock();
        if (vault->session && team::normalise_email(email) == team::normalise_email(vault->session->email))
            return std::unexpected(std::string(ERR_SELF_INVITE));
    }
    return changing(state, feature("team_invite_sent"), [&](auto& client, const std::string& token) {
        return team::invite(client, token, category_id, category_name, email);
    });
}

// Needs neither the vault nor a client: service_page_url works out the address from the built
// value and the ENV_WEB_BASE name.
std::string get_web_base(std::string built) {
    return cloud::client::service_page_url(cloud::client::ENV_WEB_BASE, built, "");
}

TextResult<std::vector<team::TeamMember>> team_list_members(std::string category_id, VaultState& state) {
    return with_team(state, [&](auto& client, const std::string& token) {
        return team::list_members(client, token, category_id);
    });
}

TextResult<std::vector<team::TeamInvitation>> team_list_invitations(std::string category_id, VaultState& state) {
    return with_team(state, [&](auto& client, const std::string& token) {
        return team::list_invitations(client, token, category_id);
    });
}

TextResult<void> team_remove_member(std::string category_id, std::string member_id, std::string member_label,
                                    VaultState& state) {
    return changing(state, feature("team_remove_member"), [&](auto& client, const std::string& token) {
        return team::remove_member(client, token, category_id, member_id, member_label);
    });
}

TextResult<void> team_revoke_invitation(std::string invitation_id, std::string category_id, std::string invitee_email,
                                        VaultState& state) {
    return changing(state, feature("team_revoke_invitation"), [&](auto& client, const std::string& token) {
        return team::revoke_invitation(client, token, invitation_id, category_id, invitee_email);
    });
}

TextResult<void> team_leave(std::string category_id, VaultState& state) {
    return changing(state, feature("team_leave"), [&](auto& client, const std::string& token) {
        return team::leave(client, token, category_id);
    });
}

TextResult<void> team_set_member_role(std::string category_id, std::string member_id, std::string role,
                                      std::string member_label, VaultState& state) {
    // The event carries the role as well as the name. The role is copied into it, not moved,
    // because the lambda still reads it afterwards.
    return changing(state, json::SortedValue{{"name", "team_set_member_role"}, {"role", role}},
                    [&](auto& client, const std::string& token) {
                        return team::set_member_role(client, token, category_id, member_id, role, member_label);
                    });
}

TextResult<std::vector<team::TeamEntry>> team_list_entries(std::string category_id, std::string enc_key,
                                                           VaultState& state) {
    return with_team(state, [&](auto& client, const std::string& token) {
        return team::list_entries(client, token, category_id, enc_key);
    });
}

TextResult<team::TeamEntry> team_add_entry(std::string category_id, std::string enc_key, team::TeamEntryInput entry,
                                           VaultState& state) {
    return changing(state, feature("team_add_entry"), [&](auto& client, const std::string& token) {
        return team::insert_entry(client, token, category_id, enc_key, entry);
    });
}

TextResult<void> team_update_entry(std::string entry_id, std::string category_id, std::string enc_key,
                                   team::TeamEntryInput entry, VaultState& state) {
    return changing(state, feature("team_update_entry"), [&](auto& client, const std::string& token) {
        return team::update_entry(client, token, entry_id, category_id, enc_key, entry);
    });
}

TextResult<void> team_delete_entry(std::string entry_id, std::string category_id, std::string title,
                                   VaultState& state) {
    return changing(state, feature("team_delete_entry"), [&](auto& client, const std::string& token) {
        return team::delete_entry(client, token, entry_id, category_id, title);
    });
}

// Inserts the team copy first and deletes the local entry last. In that order a failure can leave
// the entry in both places, but not in neither.
TextResult<void> team_move_local_entry(std::int64_t entry_id, std::string category_id, std::string enc_key,
                                       VaultState& state) {
    // Both outlive the block below, so the insert can use the data after the vault guard is gone.
    team::TeamEntryInput input;
    std::string database_file;
    {
        auto vault = state.lock();
        // Taken in the same hold as the entry, so the later comparison is against the file the
        // entry was really read from.
        database_file = vault->db.path();
        auto entries = vault->get_all_active_entries_decrypted();
        if (!entries) return std::unexpected(entries.error().text());
        // The search covers active entries alone; an id that is not among them ends the move
        // before a request is made.
        const auto found = std::ranges::find(*entries, entry_id, &vault::Entry::id);
        if (found == entries->end()) return std::unexpected(std::string(ERR_ENTRY_NOT_FOUND));
        // Password and TOTP secret come from calls of their own. If either fails the move stops,
        // so the team does not receive an entry lacking a secret that could not be read.
        auto password = vault->get_password(entry_id);
        if (!password) return std::unexpected(password.error().text());
        auto totp = vault->get_totp_secret_decrypted(entry_id);
        if (!totp) return std::unexpected(totp.error().text());
        // The fields are matched by position, so two of the same type swapped would still compile.
        // found points into entries, which ends with this block, so its values are copied here.
        input = {found->title, found->username, std::move(*password), found->url, found->notes, std::move(*totp)};
    }
    // with_team is used in place of changing because the usage event has to wait until the local
    // row is deleted too.
    auto inserted = with_team(state, [&](auto& client, const std::string& token) {
        return team::insert_entry(client, token, category_id, enc_key, input);
    });
    // A failure up to here leaves the local entry as it was. The errors returned further down come
    // when the team copy already exists.
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    // The vault may have been locked while the insert was under way, or another account's
    // file opened, where the same numeric id names some other entry.
    auto vault = state.lock();
    if (!vault->is_unlocked()) return std::unexpected(vault::VaultError::locked().text());
    if (vault->db.path() != database_file) return std::unexpected(std::string(ERR_MOVE_VAULT_CHANGED));
    if (auto deleted = vault->db.delete_entry(entry_id); !deleted) {
        return std::unexpected(vault::VaultError::database(deleted.error()).text());
    }
    // Sent under the guard already held, after both halves of the move have succeeded.
    maybe_emit(*vault, FEATURE_USED, feature("team_move_local_entry"));
    return {};
}

TextResult<std::vector<team::TeamAuditRecord>> team_list_audit_log(std::string category_id,
                                                                   std::optional<std::uint32_t> limit,
                                                                   VaultState& state) {
    // The default applies to an absent limit alone: a limit of 0 is passed on as 0, and 20 as 20.
    return with_team(state, [&](auto& client, const std::string& token) {
        return team::list_audit_log(client, token, category_id, limit.value_or(team::DEFAULT_AUDIT_LIMIT));
    });
}

}  // namespace commands
