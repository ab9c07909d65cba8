/*
 * Declares the commands on shared team categories: the categories themselves, their members and
 * invitations, the entries inside them and an audit log. Apart from get_web_base, each takes the
 * shared VaultState last, after the plain arguments, which is the order dispatch::bind demands of
 * a body. Failures come back as text in the TextResult, not as exceptions to be interpreted.
 */
#pragma once

#include "app/commands.h"
#include "sync/team/entries.h"
#include "sync/team/members.h"
#include "sync/team/team.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The team commands: each reaches the backend with a fresh token, and a changing one reports
// "feature_used" only after it succeeded.
namespace commands {

inline constexpr std::string_view ERR_ENTRY_NOT_FOUND = "Entrada no encontrada";
// A partial outcome, not a clean failure: by its own words the team copy exists and the local
// entry is still outside the trash. Callers must not treat this error as "nothing happened".
inline constexpr std::string_view ERR_MOVE_VAULT_CHANGED =
    "La bóveda abierta cambió durante el traslado: la entrada se copió al equipo, pero no se movió a la papelera";

TextResult<cloud::team::TeamCategory> team_create_category(std::string name, VaultState& state);
TextResult<std::vector<cloud::team::TeamCategory>> team_list_categories(VaultState& state);
TextResult<void> team_delete_category(std::string category_id, VaultState& state);
TextResult<void> team_rename_category(std::string category_id, std::string new_name, VaultState& state);
TextResult<cloud::team::TeamInviteResult> team_invite(std::string category_id, std::string category_name,
                                                      std::string email, VaultState& state);
// The web address invitation links open: TESSARINE_WEB_BASE at run time, else the page's build
// setting `built`, the stand-in's following the backend in use.
std::string get_web_base(std::string built);
TextResult<std::vector<cloud::team::TeamMember>> team_list_members(std::string category_id, VaultState& state);
TextResult<std::vector<cloud::team::TeamInvitation>> team_list_invitations(std::string category_id, VaultState& state);
// Neighbouring strings share one type, and dispatch::bind matches keys to parameters by position
// only. Swapping two of them still compiles but passes the wrong values, so change the key list
// together with this signature.
TextResult<void> team_remove_member(std::string category_id, std::string member_id, std::string member_label,
                                    VaultState& state);
TextResult<void> team_revoke_invitation(std::string invitation_id, std::string category_id, std::string invitee_email,
                                        VaultState& state);
TextResult<void> team_leave(std::string category_id, VaultState& state);
TextResult<void> team_set_member_role(std::string category_id, std::string member_id, std::string role,
                                      std::string member_label, VaultState& state);
TextResult<std::vector<cloud::team::TeamEntry>> team_list_entries(std::string category_id, std::string enc_key,
                                                                  VaultState& state);
TextResult<cloud::team::TeamEntry> team_add_entry(std::string category_id, std::string enc_key,
                                                  cloud::team::TeamEntryInput entry, VaultState& state);
TextResult<void> team_update_entry(std::string entry_id, std::string category_id, std::string enc_key,
                                   cloud::team::TeamEntryInput entry, VaultState& state);
TextResult<void> team_delete_entry(std::string entry_id, std::string category_id, std::string title,
                                   VaultState& state);
// The int64 id names an entry of the local vault, whereas team entries are identified by strings,
// as in team_update_entry.
TextResult<void> team_move_local_entry(std::int64_t entry_id, std::string category_id, std::string enc_key,
                                       VaultState& state);
// Bound through dispatch, a missing or null `limit` arrives as an empty optional, while -1 or
// 4294967296 is refused before the body runs.
TextResult<std::vector<cloud::team::TeamAuditRecord>> team_list_audit_log(std::string category_id,
                                                                          std::optional<std::uint32_t> limit,
                                                                          VaultState& state);

}  // namespace commands
