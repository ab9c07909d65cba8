#pragma once

#include "app/commands.h"
#include "cloud/auth.h"
#include "common/json.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The account's second factors: enrolment, listing, removal and the sign-in verification.
namespace commands {

inline constexpr std::string_view LOG_MFA_ENROLLED = "mfa_enrolled";
inline constexpr std::string_view LOG_MFA_VERIFIED = "mfa_verified";
inline constexpr std::string_view LOG_MFA_UNENROLLED = "mfa_unenrolled";

TextResult<std::vector<cloud::auth::MfaFactor>> cloud_mfa_list_factors(VaultState& state);
TextResult<json::SortedValue> cloud_mfa_enroll(std::string factor_type, std::optional<std::string> phone,
                                               VaultState& state);
TextResult<std::string> cloud_mfa_challenge(std::string factor_id, VaultState& state);

// Answers a challenge and puts the new access token into the session held at that moment;
// nothing is stored, so the held refresh token stays the one that survives a restart.
TextResult<void> mfa_verify_request(VaultState& state, std::string_view factor_id, std::string_view challenge_id,
                                    std::string_view code, std::string_view log_kind,
                                    std::optional<std::string_view> event_name);
TextResult<void> cloud_mfa_verify_enroll(std::string factor_id, std::string challenge_id, std::string code,
                                         VaultState& state);
TextResult<void> cloud_mfa_verify(std::string factor_id, std::string challenge_id, std::string code,
                                  VaultState& state);
TextResult<void> cloud_mfa_unenroll(std::string factor_id, VaultState& state);

}  // namespace commands
