/** Second-factor and sign-up codes: digits and blanks only, at most 7 characters (e.g. "123 456"). */
export const OTP_MAX_LENGTH = 7;
export const filterOtpInput = (text: string) => text.replace(/[^\d\s]/g, '').slice(0, OTP_MAX_LENGTH);

/** Password-reset codes: digits only, cut to 6. */
export const RESET_CODE_LENGTH = 6;
export const filterResetCode = (text: string) => text.replace(/\D/g, '').slice(0, RESET_CODE_LENGTH);

export const withoutBlanks = (text: string) => text.replace(/\s/g, '');
export const isOtpComplete = (code: string) => withoutBlanks(code).length >= 6;

export const MIN_PASSWORD_LENGTH = 8;

/** What keeps a new account's password from being sent, as the user types; null when nothing does. */
export function registrationProblem(password: string, confirm: string): 'errorMinChars' | 'errorMismatch' | null {
  if (password !== '' && password.length < MIN_PASSWORD_LENGTH) return 'errorMinChars';
  if (confirm !== '' && confirm !== password) return 'errorMismatch';
  return null;
}
export const RECOVERY_CODE_MIN_LENGTH = 8;
export const RECOVERY_CODE_PLACEHOLDER = 'XXXX-XXXX-XXXX-XXXX-XXXX-XXXX';
export const isRecoveryCodeLongEnough = (code: string) => code.trim().length >= RECOVERY_CODE_MIN_LENGTH;
