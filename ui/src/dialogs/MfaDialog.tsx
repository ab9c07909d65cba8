import { QRCodeSVG } from 'qrcode.react';
import { useEffect, useRef, useState, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import { confirmDialog } from '../main/messageBox';

export interface MfaFactor {
  id: string;
  friendly_name: string;
  factor_type: string;
  status: string;
}

export interface MfaEnrolment {
  id?: string;
  totp?: { uri?: string; secret?: string; qr_code?: string };
}

export const MIN_CODE_LENGTH = 6;
export const stripSpaces = (code: string) => code.replace(/\s/g, '');

/** Lists the factors, removes every unfinished authenticator enrolment one after another, answers the verified ones. */
export async function verifiedFactorsAfterCleanup(): Promise<MfaFactor[]> {
  const all = (await api.cloudMfaListFactors()) as MfaFactor[];
  for (const f of all) {
    if (f.factor_type === 'totp' && f.status !== 'verified') await api.cloudMfaUnenroll(f.id).catch(() => {});
  }
  return all.filter((f) => f.status === 'verified');
}

const button: CSSProperties = { border: 'none', borderRadius: 8, padding: '9px 18px', fontSize: '0.9rem', cursor: 'pointer' };
const primary: CSSProperties = { ...button, background: '#8aadf4', color: '#1e2030', fontWeight: 600 };
const paragraph: CSSProperties = { color: '#a5adcb', fontSize: '0.875rem', lineHeight: 1.6, marginBottom: 16 };
const box: CSSProperties = { borderRadius: 8, padding: '10px 14px', marginBottom: 12, fontSize: '0.85rem' };

export function MfaDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [view, setView] = useState<'list' | 'enroll-verify'>('list');
  const [factors, setFactors] = useState<MfaFactor[]>([]);
  const [enrolment, setEnrolment] = useState<MfaEnrolment | null>(null);
  const [code, setCode] = useState('');
  const [loading, setLoading] = useState(true);
  // A list that could not be read shows its error, never "2FA desactivado".
  const [unread, setUnread] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  const mounted = useRef(true);
  const codeRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    mounted.current = true;
    verifiedFactorsAfterCleanup().then(
      (list) => mounted.current && setFactors(list),
      (e) => {
        if (!mounted.current) return;
        setUnread(true);
        setError(errorText(e));
      },
    ).finally(() => mounted.current && setLoading(false));
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (view === 'enroll-verify') codeRef.current?.focus();
  }, [view]);

  // Close reads this render's view and enrolment, also from the window listener below.
  const close = useRef(() => {});
  close.current = () => {
    if (view === 'enroll-verify' && enrolment?.id) api.cloudMfaUnenroll(enrolment.id).catch(() => {});
    onClose();
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.stopPropagation();
      e.preventDefault();
      close.current();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const reload = async () => {
    try {
      const list = (await api.cloudMfaListFactors()) as MfaFactor[];
      if (mounted.current) setFactors(list.filter((f) => f.status === 'verified'));
    } catch (e) {
      // The list shown before stays, with the reason it could not be read again.
      if (mounted.current) setError(errorText(e));
    }
    if (mounted.current) setLoading(false);
  };

  const add = async () => {
    setError('');
    setSuccess('');
    setBusy(true);
    try {
      setFactors(await verifiedFactorsAfterCleanup());
      const made = (await api.cloudMfaEnroll('totp')) as MfaEnrolment;
      setEnrolment(made);
      setCode('');
      setView('enroll-verify');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const activate = async () => {
    if (!enrolment) return;
    const factorId = enrolment.id ?? '';
    setError('');
    setBusy(true);
    try {
      const challengeId = await api.cloudMfaChallenge(factorId);
      await api.cloudMfaVerifyEnroll(factorId, challengeId, stripSpaces(code));
      setSuccess(t('mfa.activated'));
      setView('list');
      setEnrolment(null);
      await reload();
      setCode('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const cancel = async () => {
    if (enrolment?.id) await api.cloudMfaUnenroll(enrolment.id).catch(() => {});
    setEnrolment(null);
    setCode('');
    setError('');
    setView('list');
  };

  const remove = async (factor: MfaFactor) => {
    if (!(await confirmDialog(t('mfa.removeConfirm', { name: factor.friendly_name })))) return;
    setError('');
    setSuccess('');
    setBusy(true);
    try {
      await api.cloudMfaUnenroll(factor.id);
      setSuccess(t('mfa.removed'));
      await reload();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const statusColor = factors.length > 0 ? '#a6da95' : '#ed8796';

  return (
    <div
      role="dialog"
      aria-modal
      aria-label={t('mfa.title')}
      onClick={(e) => e.target === e.currentTarget && close.current()}
      style={{ position: 'fixed', inset: 0, background: 'rgba(0,0,0,.55)', display: 'flex', alignItems: 'center', justifyContent: 'center', zIndex: 1000 }}
    >
      <div
        style={{
          background: '#1e2030',
          border: '1px solid #363a4f',
          borderRadius: 12,
          width: 480,
          maxWidth: '95vw',
          maxHeight: '85vh',
          display: 'flex',
          flexDirection: 'column',
          color: '#cad3f5',
        }}
      >
        <div style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', padding: '16px 20px', borderBottom: '1px solid #363a4f' }}>
          <span style={{ fontWeight: 600 }}>{t('mfa.title')}</span>
          <button
            type="button"
            aria-label="✕"
            onClick={() => close.current()}
            style={{ background: 'none', border: 'none', color: '#6e6a86', fontSize: '1rem', cursor: 'pointer' }}
          >
            ✕
          </button>
        </div>
        <div style={{ padding: 24, overflowY: 'auto' }}>
          {error && (
            <div role="alert" style={{ ...box, background: '#ed879622', color: '#ed8796' }}>
              {error}
            </div>
          )}
          {success && (
            <div role="status" style={{ ...box, background: '#a6da9522', color: '#a6da95' }}>
              {success}
            </div>
          )}
          {view === 'enroll-verify' && enrolment ? (
            <div>
              <p style={paragraph}>{t('mfa.scanDesc')}</p>
              {enrolment.totp?.uri && (
                <div style={{ display: 'flex', justifyContent: 'center', margin: '16px 0' }}>
                  <div style={{ background: '#fff', padding: 8, borderRadius: 8 }} data-testid="mfa-qr">
                    <QRCodeSVG value={enrolment.totp.uri} size={164} />
                  </div>
                </div>
              )}
              {enrolment.totp?.secret && (
                <div style={{ background: '#24273a', borderRadius: 8, padding: '10px 14px', textAlign: 'center' }}>
                  <div style={{ color: '#6e6a86', fontSize: '0.75rem', marginBottom: 4 }}>{t('mfa.manualKey')}</div>
                  <code style={{ color: '#cad3f5', fontSize: '0.85rem', letterSpacing: 2 }}>{enrolment.totp.secret}</code>
                </div>
              )}
              <label htmlFor="mfa-code" style={{ display: 'block', color: '#a5adcb', fontSize: '0.82rem', marginBottom: 6, marginTop: 20 }}>
                {t('mfa.verificationCode')}
              </label>
              <input
                id="mfa-code"
                ref={codeRef}
                value={code}
                maxLength={7}
                placeholder="000 000"
                inputMode="numeric"
                autoComplete="one-time-code"
                onChange={(e) => setCode(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === 'Enter') void activate();
                }}
                style={{
                  width: '100%',
                  background: '#24273a',
                  border: '1px solid #363a4f',
                  borderRadius: 8,
                  color: '#cad3f5',
                  padding: '10px 12px',
                  fontSize: '1.1rem',
                  letterSpacing: 4,
                  textAlign: 'center',
                }}
              />
              <div style={{ display: 'flex', gap: 10, marginTop: 16 }}>
                <button type="button" onClick={() => void cancel()} style={{ ...button, background: '#363a4f', color: '#cad3f5' }}>
                  {t('common.cancel')}
                </button>
                <button
                  type="button"
                  disabled={busy || stripSpaces(code).length < MIN_CODE_LENGTH}
                  onClick={() => void activate()}
                  style={{ ...primary, opacity: busy || stripSpaces(code).length < MIN_CODE_LENGTH ? 0.5 : 1 }}
                >
                  {busy ? t('mfa.verifying') : t('mfa.activate')}
                </button>
              </div>
            </div>
          ) : (
            <div>
              <p style={paragraph}>{t('mfa.desc')}</p>
              {loading ? (
                <p style={{ color: '#6e6a86' }}>{t('mfa.loading')}</p>
              ) : unread ? null : (
                <>
                  <span
                    data-testid="mfa-status"
                    style={{
                      display: 'inline-block',
                      padding: '4px 12px',
                      borderRadius: 20,
                      fontSize: '0.85rem',
                      fontWeight: 500,
                      color: statusColor,
                      background: `${statusColor}22`,
                    }}
                  >
                    {factors.length > 0 ? t('mfa.activeStatus', { count: factors.length }) : t('mfa.inactiveStatus')}
                  </span>
                  {factors.length > 0 ? (
                    <div style={{ marginTop: 16 }}>
                      {factors.map((f) => (
                        <div
                          key={f.id}
                          data-mfa-factor={f.id}
                          style={{ display: 'flex', justifyContent: 'space-between', alignItems: 'center', padding: '10px 14px', background: '#24273a', borderRadius: 8, marginBottom: 8 }}
                        >
                          <div>
                            <div style={{ color: '#cad3f5', fontWeight: 500 }}>{f.friendly_name}</div>
                            <div style={{ color: '#6e6a86', fontSize: '0.8rem', marginTop: 2 }}>
                              {t(f.factor_type === 'phone' ? 'mfa.factorTypePhone' : 'mfa.factorType')} · {t('mfa.verified')}
                            </div>
                          </div>
                          <button
                            type="button"
                            disabled={busy}
                            onClick={() => void remove(f)}
                            style={{ background: '#ed879622', border: 'none', color: '#ed8796', borderRadius: 6, padding: '5px 12px', fontSize: '0.82rem', cursor: 'pointer' }}
                          >
                            {t('mfa.remove')}
                          </button>
                        </div>
                      ))}
                    </div>
                  ) : (
                    <div style={{ display: 'flex', flexWrap: 'wrap', gap: 10, marginTop: 20 }}>
                      <button type="button" disabled={busy} onClick={() => void add()} style={{ ...primary, opacity: busy ? 0.6 : 1 }}>
                        {busy ? t('common.loading') : t('mfa.addFactor')}
                      </button>
                    </div>
                  )}
                </>
              )}
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
