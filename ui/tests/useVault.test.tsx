import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Entry } from '../src/core/api';
import { BREACH_CACHE_KEY } from '../src/core/breachCache';
import {
  lookUpSessionEarly,
  SESSION_EXPIRED_TEXT,
  settleSessionEarly,
  sortEntries,
  useVault,
  type SortKey,
} from '../src/core/useVault';
import { entry } from './entryFixture';
import { ScriptedBridge } from './scriptedBridge';

/** A core with a signed-in account: every read a session needs answers. */
function signedInCore(entries: Entry[] = [entry(1, 'Bravo'), entry(2, 'alpha')]) {
  return new ScriptedBridge()
    .on('vault_get_stored_session_info', 'ana@example.com')
    .on('vault_restore_session', null)
    .on('get_entries', entries)
    .on('get_categories', ['General'])
    .on('get_sync_status', { state: 'Ok', last_sync: null, error: null })
    .on('get_recent_entries', [])
    .on('get_all_tags', ['work'])
    .on('vault_get_setting', null)
    .on('vault_get_avatar', null)
    .on('vault_set_setting', null)
    .on('cloud_fetch_profile', {})
    .on('vault_lock', null)
    .on('cloud_logout', null)
    .on('vault_reset', null)
    .on('trigger_sync', null);
}

const flush = () => act(async () => {});
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function startAt(core: ScriptedBridge) {
  core.install();
  const hook = renderHook(() => useVault());
  await flush();
  return hook;
}

async function unlocked(core: ScriptedBridge) {
  const hook = await startAt(core);
  await act(() => hook.result.current.unlock('pw'));
  expect(hook.result.current.screen).toBe('main');
  return hook;
}

/** An answer asked for early serves the first start (signed in) only; the next start asks again. */
async function expectServesFirstStartOnly(core: ScriptedBridge) {
  const first = renderHook(() => useVault());
  await flush();
  expect(first.result.current.screen).toBe('unlock');
  first.unmount();

  core.on('vault_get_stored_session_info', null);
  const second = renderHook(() => useVault());
  await flush();
  expect(second.result.current.screen).toBe('login');
  expect(core.called('vault_get_stored_session_info')).toHaveLength(2);
}

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  delete window.__TESSARINE__;
  delete window.__TESSARINE_SESSION__;
});

describe('session lookup', () => {
  const CASES = [
    { answerAfter: 100, email: 'ana@example.com', screen: 'unlock', storedEmail: 'ana@example.com' },
    { answerAfter: 1300, email: 'ana@example.com', screen: 'login', storedEmail: null },
    { answerAfter: 100, email: null, screen: 'login', storedEmail: null },
    { answerAfter: 100, email: '', screen: 'login', storedEmail: null },
  ];

  it.each(CASES)('answer $email after $answerAfter ms leads to $screen', async ({ answerAfter, email, screen, storedEmail }) => {
    new ScriptedBridge()
      .on('vault_get_stored_session_info', () => new Promise((r) => setTimeout(() => r(email), answerAfter)))
      .install();
    const { result } = renderHook(() => useVault());
    expect(result.current.screen).toBe('loading');
    await advance(1250);
    await advance(200);
    expect(result.current.screen).toBe(screen);
    expect(result.current.storedEmail).toBe(storedEmail);
  });

  it('a lookup asked before the first render serves that start only', async () => {
    const core = new ScriptedBridge().on('vault_get_stored_session_info', 'ana@example.com');
    core.install();
    lookUpSessionEarly();
    lookUpSessionEarly();
    await expectServesFirstStartOnly(core);
  });

  it('a failed lookup leads to login', async () => {
    new ScriptedBridge().fail('vault_get_stored_session_info', 'boom').install();
    const { result } = renderHook(() => useVault());
    await flush();
    expect(result.current.screen).toBe('login');
  });
});

describe('session settled before the first render', () => {
  const CASES = [
    { answer: 'ana@example.com', screen: 'unlock', storedEmail: 'ana@example.com' },
    { answer: null, screen: 'login', storedEmail: null },
    { answer: '', screen: 'login', storedEmail: null },
  ];

  it.each(CASES)('answer $answer: the first render is already $screen', async ({ answer, screen, storedEmail }) => {
    const core = new ScriptedBridge().on('vault_get_stored_session_info', answer).install();
    await settleSessionEarly(250);
    const seen: string[] = [];
    const { result } = renderHook(() => {
      const vault = useVault();
      seen.push(vault.screen);
      return vault;
    });
    await flush();
    expect(new Set(seen)).toEqual(new Set([screen]));
    expect(result.current.storedEmail).toBe(storedEmail);
    expect(core.called('vault_get_stored_session_info')).toHaveLength(1);
  });

  it('serves one start only: the next start asks again', async () => {
    const core = new ScriptedBridge().on('vault_get_stored_session_info', 'ana@example.com').install();
    await settleSessionEarly(250);
    await expectServesFirstStartOnly(core);
  });

  it('an answer later than the wait starts on loading, and that same answer then decides', async () => {
    const core = new ScriptedBridge()
      .on('vault_get_stored_session_info', () => new Promise((r) => setTimeout(() => r('ana@example.com'), 400)))
      .install();
    const settled = settleSessionEarly(250);
    await advance(250);
    await settled;
    const { result } = renderHook(() => useVault());
    expect(result.current.screen).toBe('loading');
    await advance(200);
    expect(result.current.screen).toBe('unlock');
    expect(core.called('vault_get_stored_session_info')).toHaveLength(1);
  });

  const ASKED = [
    { name: 'an e-mail', asked: () => Promise.resolve('ana@example.com'), screen: 'unlock' },
    { name: 'no session', asked: () => Promise.resolve(null), screen: 'login' },
    { name: 'a value that is no text', asked: () => Promise.resolve({ email: 'ana@example.com' }), screen: 'login' },
    { name: 'a refusal', asked: () => Promise.reject('boom'), screen: 'login' },
  ];

  it.each(ASKED)('the question the page asked first answers with $name: $screen, without asking again', async ({ asked, screen }) => {
    const core = new ScriptedBridge().on('vault_get_stored_session_info', 'other@example.com').install();
    window.__TESSARINE_SESSION__ = asked();
    await settleSessionEarly(250);
    const { result } = renderHook(() => useVault());
    await flush();
    expect(result.current.screen).toBe(screen);
    expect(core.called('vault_get_stored_session_info')).toHaveLength(0);
    expect(window.__TESSARINE_SESSION__).toBeUndefined();
  });
});

describe('unlock', () => {
  const CASES = [
    { error: 'Tu sesión ha CADUCADO', screen: 'login', storedEmail: null },
    { error: 'Contraseña maestra incorrecta', screen: 'unlock', storedEmail: 'ana@example.com' },
  ];

  it.each(CASES)('failing with "$error" leads to $screen', async ({ error, screen, storedEmail }) => {
    const core = signedInCore().fail('vault_restore_session', error);
    const { result } = await startAt(core);
    await act(() => result.current.unlock('pw'));
    expect(result.current.screen).toBe(screen);
    expect(result.current.error).toBe(error);
    expect(result.current.storedEmail).toBe(storedEmail);
  });

  it('enters main loading the lists sorted, and the profile', async () => {
    const core = signedInCore();
    core.on('vault_get_setting', ({ key }: Record<string, unknown>) => ({ auto_lock_minutes: '15', display_name: 'Ana' })[key as string] ?? null);
    core.on('cloud_fetch_profile', { display_name: '', avatar_url: 'https://img/a.jpg' });
    const { result } = await unlocked(core);
    expect(result.current.entries.map((e) => e.title)).toEqual(['alpha', 'Bravo']);
    expect(result.current.categories).toEqual(['General']);
    expect(result.current.allTags).toEqual(['work']);
    expect(result.current.autoLockMin).toBe(15);
    expect(result.current.displayName).toBe('Ana');
    expect(result.current.avatarUrl).toBe('https://img/a.jpg');
    expect(core.called('vault_set_setting').map((c) => c.args)).toEqual([{ key: 'avatar_url', value: 'https://img/a.jpg' }]);
    expect(core.called('get_recent_entries')[0].args).toEqual({ limit: 5 });
  });

  it('with a second factor goes through mfa-login, then main; the core synchronised before it answered', async () => {
    const core = signedInCore()
      .on('vault_restore_session', 'factor-1')
      .on('cloud_mfa_challenge', 'challenge-1')
      .on('cloud_mfa_verify', null);
    const { result } = await startAt(core);
    await act(() => result.current.unlock('pw'));
    expect(result.current.screen).toBe('mfa-login');
    expect(result.current.pendingMfaFactorId).toBe('factor-1');
    await act(() => result.current.completeMfaLogin('123456'));
    expect(result.current.screen).toBe('main');
    expect(result.current.pendingMfaFactorId).toBeNull();
    expect(core.called('cloud_mfa_verify')[0].args).toEqual({ factorId: 'factor-1', challengeId: 'challenge-1', code: '123456' });
    expect(core.called('trigger_sync')).toHaveLength(0);
    expect(core.called('get_entries')).toHaveLength(1);
  });

  it('cancelling the second factor returns to login and logs out', async () => {
    const core = signedInCore().on('vault_restore_session', 'factor-1');
    const { result } = await startAt(core);
    await act(() => result.current.unlock('pw'));
    await act(() => result.current.cancelMfaLogin());
    expect(result.current.screen).toBe('login');
    expect(result.current.pendingMfaFactorId).toBeNull();
    expect(core.called('cloud_logout')).toHaveLength(1);
  });
});

describe('recovery', () => {
  const ENTRIES = [
    { name: 'unlock', enter: (v: ReturnType<typeof useVault>) => v.unlockRecovered('recovered pw') },
    { name: 'sign-in', enter: (v: ReturnType<typeof useVault>) => v.loginRecovered('ana@example.com', 'recovered pw') },
  ];

  it.each(ENTRIES)('a recovered $name holds the password for the new one only', async ({ enter }) => {
    const core = signedInCore().on('cloud_login', null).on('vault_change_password', null);
    const { result } = await startAt(core);
    await act(() => enter(result.current));
    expect(result.current.screen).toBe('main');
    expect(result.current.recovered).toBe(true);
    await act(() => result.current.replaceRecoveredPassword('new pw'));
    expect(core.called('vault_change_password').map((c) => c.args)).toEqual([{ oldPassword: 'recovered pw', newPassword: 'new pw' }]);
    // Spent: a second change has nothing to send.
    await act(() => result.current.replaceRecoveredPassword('other pw'));
    expect(core.called('vault_change_password')).toHaveLength(1);
    act(() => result.current.finishRecovery());
    expect(result.current.recovered).toBe(false);
  });

  it.each(ENTRIES)('a failed recovered $name holds nothing', async ({ enter }) => {
    const core = signedInCore().fail('vault_restore_session', 'x').fail('cloud_login', 'x');
    const { result } = await startAt(core);
    await act(() => enter(result.current));
    expect(result.current.screen).not.toBe('main');
    expect(result.current.recovered).toBe(false);
  });

  it('a lock before the new password forgets the recovered one', async () => {
    const core = signedInCore().on('vault_change_password', null);
    const { result } = await startAt(core);
    await act(() => result.current.unlockRecovered('recovered pw'));
    await act(() => result.current.lock());
    expect(result.current.recovered).toBe(false);
    await act(() => result.current.replaceRecoveredPassword('new pw'));
    expect(core.called('vault_change_password')).toHaveLength(0);
  });
});

describe('events', () => {
  it('"tray-lock" locks on every screen and leaves the main window for the unlock screen', async () => {
    const core = signedInCore();
    const { result } = await startAt(core);
    act(() => core.emit('tray-lock'));
    await flush();
    expect(result.current.screen).toBe('unlock');
    expect(core.called('vault_lock')).toHaveLength(1);

    await act(() => result.current.unlock('pw'));
    await flush();
    act(() => core.emit('tray-lock'));
    await flush();
    expect(result.current.screen).toBe('unlock');
    expect(result.current.entries).toEqual([]);
    expect(core.called('vault_lock')).toHaveLength(2);
    expect(core.listenerCount('tray-lock')).toBe(1);
  });

  it('"tray-lock" on the second-factor screen abandons the sign-in', async () => {
    const core = signedInCore().on('vault_restore_session', 'factor-1');
    const { result } = await startAt(core);
    await act(() => result.current.unlock('pw'));
    expect(result.current.screen).toBe('mfa-login');
    act(() => core.emit('tray-lock'));
    await flush();
    expect(core.called('vault_lock')).toHaveLength(1);
    expect(result.current.screen).toBe('unlock');
    expect(result.current.pendingMfaFactorId).toBeNull();
  });

  it('"vault-synced" rereads the lists shown, with their filter, on the main screen only', async () => {
    const core = signedInCore();
    const { result } = await startAt(core);
    act(() => core.emit('vault-synced'));
    await flush();
    expect(core.called('get_entries')).toHaveLength(0);

    await act(() => result.current.unlock('pw'));
    await act(() => result.current.search('Work', 'mail'));
    core.on('get_entries', [entry(1, 'Bravo'), entry(2, 'alpha'), entry(3, 'Charlie')]);
    act(() => core.emit('vault-synced'));
    await flush();
    const reads = core.called('get_entries');
    expect(reads).toHaveLength(3);
    expect(reads[2].args).toEqual(reads[1].args);
    expect(result.current.entries.map((e) => e.title)).toEqual(['alpha', 'Bravo', 'Charlie']);
  });

  it('"cloud-session-expired" on mfa-login leads to login with the expiry text', async () => {
    const core = signedInCore().on('vault_restore_session', 'factor-1');
    const { result } = await startAt(core);
    await act(() => result.current.unlock('pw'));
    act(() => core.emit('cloud-session-expired'));
    expect(result.current.screen).toBe('login');
    expect(result.current.error).toBe(SESSION_EXPIRED_TEXT);
    expect(result.current.storedEmail).toBeNull();
  });
});

describe('automatic lock', () => {
  it('locks after the idle minutes; activity restarts the full period', async () => {
    const core = signedInCore();
    core.on('vault_get_setting', ({ key }: Record<string, unknown>) => (key === 'auto_lock_minutes' ? '5' : null));
    const { result } = await unlocked(core);
    await advance(4 * 60_000 + 59_000);
    act(() => void window.dispatchEvent(new MouseEvent('mousemove')));
    await advance(4 * 60_000 + 59_000);
    expect(result.current.screen).toBe('main');
    await advance(1_000);
    expect(result.current.screen).toBe('unlock');
    expect(core.called('vault_lock')).toHaveLength(1);
  });

  it('runs no timer at 0', async () => {
    const core = signedInCore();
    const { result } = await unlocked(core);
    await advance(24 * 60 * 60_000);
    expect(result.current.screen).toBe('main');
  });

  it('follows a changed setting', async () => {
    const core = signedInCore();
    const { result } = await unlocked(core);
    act(() => result.current.updateAutoLock(1));
    expect(core.called('vault_set_setting').at(-1)!.args).toEqual({ key: 'auto_lock_minutes', value: '1' });
    await advance(60_000);
    expect(result.current.screen).toBe('unlock');
  });
});

describe('refresh and entries', () => {
  it('a failed tags read still replaces the entries; a failed categories read changes nothing', async () => {
    const core = signedInCore();
    const { result } = await unlocked(core);
    core.on('get_entries', [entry(3, 'charlie')]).fail('get_all_tags', 'x');
    await act(() => result.current.refreshAll());
    expect(result.current.entries.map((e) => e.title)).toEqual(['charlie']);
    expect(result.current.allTags).toEqual([]);

    core.on('get_entries', [entry(4, 'delta')]).fail('get_categories', 'Error de base de datos: x');
    await act(() => result.current.refreshAll());
    expect(result.current.entries.map((e) => e.title)).toEqual(['charlie']);
    expect(result.current.error).toBe('Error de base de datos: x');
  });

  it('a saved entry counts as saved even when the refresh after it fails', async () => {
    const core = signedInCore().on('add_entry', 7);
    const { result } = await unlocked(core);
    core.fail('get_sync_status', 'Error de base de datos: busy');
    const input = { title: 'New', username: '', password: 'x', url: '', notes: '', category: 'General' };
    let saved: boolean | undefined;
    await act(async () => {
      saved = await result.current.addEntry(input);
    });
    expect(saved).toBe(true);
    expect(result.current.error).toBe('Error de base de datos: busy');
    expect(core.called('add_entry')).toHaveLength(1);

    core.fail('add_entry', 'El vault está bloqueado');
    await act(async () => {
      saved = await result.current.addEntry(input);
    });
    expect(saved).toBe(false);
    expect(result.current.error).toBe('El vault está bloqueado');
  });

  it('toggling a favourite moves it to the top without a reload', async () => {
    const core = signedInCore().on('toggle_favorite', true);
    const { result } = await unlocked(core);
    const reads = core.called('get_entries').length;
    await act(() => result.current.toggleFavorite(1));
    expect(result.current.entries.map((e) => [e.title, e.is_favorite])).toEqual([
      ['Bravo', true],
      ['alpha', false],
    ]);
    expect(core.called('get_entries')).toHaveLength(reads);
  });

  it('a failed lock changes nothing; lock, logout and reset leave main', async () => {
    const core = signedInCore().fail('vault_lock', 'nope');
    const { result } = await unlocked(core);
    await act(() => expect(result.current.lock()).rejects.toBe('nope'));
    expect(result.current.screen).toBe('main');

    core.on('vault_lock', null);
    await act(() => result.current.lock());
    expect(result.current.screen).toBe('unlock');
    expect(result.current.storedEmail).toBe('ana@example.com');

    core.fail('vault_reset', 'ignored');
    await act(() => result.current.resetVault());
    expect(result.current.screen).toBe('login');
    expect(result.current.storedEmail).toBeNull();
  });
});

describe('sign-in', () => {
  it('login stores the e-mail and enters main', async () => {
    const core = signedInCore().on('vault_get_stored_session_info', null).on('cloud_login', null);
    const { result } = await startAt(core);
    await act(() => result.current.login('ana@example.com', 'pw'));
    expect(result.current.screen).toBe('main');
    expect(result.current.storedEmail).toBe('ana@example.com');
  });

  it('registration stores the display name and enters main', async () => {
    const core = signedInCore().on('vault_get_stored_session_info', null).on('cloud_complete_registration', null);
    const { result } = await startAt(core);
    await act(() => result.current.register('ana@example.com', '123456', 'longpassword', 'Ana'));
    expect(core.called('cloud_complete_registration')[0].args).toEqual({
      email: 'ana@example.com',
      otp: '123456',
      password: 'longpassword',
      displayName: 'Ana',
    });
    expect(core.called('vault_set_setting')[0].args).toEqual({ key: 'display_name', value: 'Ana' });
    expect(result.current.screen).toBe('main');
  });

  it('provider sign-in opens the browser, then asks for the vault password', async () => {
    const core = signedInCore()
      .on('vault_get_stored_session_info', null)
      .on('cloud_oauth_start', 'https://auth/authorize?x')
      .on('plugin:shell|open', null)
      .on('cloud_oauth_await', { has_vault: true, email: 'ana@example.com' })
      .on('cloud_oauth_unlock', null);
    const { result } = await startAt(core);
    await act(() => result.current.oauthLogin('google'));
    expect(core.called('plugin:shell|open')[0].args).toEqual({ path: 'https://auth/authorize?x' });
    expect(result.current.screen).toBe('oauth-vault');
    expect(result.current.oauthInfo).toEqual({ hasVault: true, email: 'ana@example.com' });

    core.on('vault_get_stored_session_info', 'ana@example.com');
    await act(() => result.current.oauthUnlock('pw', ''));
    expect(result.current.screen).toBe('main');
    expect(result.current.oauthInfo).toBeNull();
    expect(result.current.storedEmail).toBe('ana@example.com');
  });

  it('cancelling the wait for the browser ends it without an error', async () => {
    let refuse: (text: string) => void = () => {};
    const core = signedInCore()
      .on('vault_get_stored_session_info', null)
      .on('cloud_oauth_start', 'https://auth')
      .on('plugin:shell|open', null)
      .on('cloud_oauth_await', () => new Promise((_, reject) => (refuse = reject)))
      .on('cloud_oauth_cancel', () => {
        refuse('Inicio de sesión cancelado');
        return null;
      });
    const { result } = await startAt(core);
    let waiting: Promise<void> = Promise.resolve();
    act(() => {
      waiting = result.current.oauthLogin('google');
    });
    await flush();
    await act(() => result.current.cancelOAuthWait());
    await act(() => waiting);
    expect(core.called('cloud_oauth_cancel')).toHaveLength(1);
    expect(result.current.screen).toBe('login');
    expect(result.current.error).toBeNull();
  });

  it('a failed provider sign-in stays on login with its text', async () => {
    const core = signedInCore()
      .on('vault_get_stored_session_info', null)
      .on('cloud_oauth_start', 'https://auth')
      .on('plugin:shell|open', null)
      .fail('cloud_oauth_await', 'Tiempo de espera agotado');
    const { result } = await startAt(core);
    await act(() => result.current.oauthLogin('google'));
    expect(result.current.screen).toBe('login');
    expect(result.current.error).toBe('Tiempo de espera agotado');
  });
});

describe('breach cache', () => {
  type Hook = Awaited<ReturnType<typeof unlocked>>;
  const CACHED = JSON.stringify({ hits: [{ id: 1, hit_count: 9 }], at: 1 });
  const TRANSITIONS: Array<{ name: string; kept: boolean; run: (hook: Hook, core: ScriptedBridge) => Promise<unknown> }> = [
    { name: 'lock, then unlock of the stored session', kept: true, run: async (h) => {
      await act(() => h.result.current.lock());
      await act(() => h.result.current.unlock('pw'));
    } },
    { name: 'a failed password sign-in', kept: true, run: (h, core) => act(() => {
      core.fail('cloud_login', 'Credenciales incorrectas');
      return h.result.current.login('bob@example.com', 'x');
    }) },
    { name: 'logout', kept: false, run: (h) => act(() => h.result.current.logout()) },
    { name: 'reset', kept: false, run: (h) => act(() => h.result.current.resetVault()) },
    { name: 'session expiry', kept: false, run: async (_h, core) => act(() => core.emit('cloud-session-expired')) },
    { name: 'password sign-in', kept: false, run: (h, core) => act(() => {
      core.on('cloud_login', null);
      return h.result.current.login('bob@example.com', 'x');
    }) },
    { name: 'registration', kept: false, run: (h, core) => act(() => {
      core.on('cloud_complete_registration', null);
      return h.result.current.register('bob@example.com', '123456', 'x', 'Bob');
    }) },
    { name: 'provider sign-in', kept: false, run: (h, core) => act(() => {
      core.on('cloud_oauth_unlock', null);
      return h.result.current.oauthUnlock('pw', '');
    }) },
    { name: 'second factor', kept: false, run: async (h, core) => {
      core.on('cloud_login', 'factor-1').on('cloud_mfa_challenge', 'c').on('cloud_mfa_verify', null);
      await act(() => h.result.current.login('bob@example.com', 'x'));
      // the password step already switched accounts; the check below is for the second step alone
      sessionStorage.setItem(BREACH_CACHE_KEY, CACHED);
      await act(() => h.result.current.completeMfaLogin('123456'));
    } },
  ];
  it.each(TRANSITIONS)('$name (kept: $kept)', async ({ run, kept }) => {
    const core = signedInCore();
    const hook = await unlocked(core);
    sessionStorage.setItem(BREACH_CACHE_KEY, CACHED);
    await run(hook, core);
    expect(sessionStorage.getItem(BREACH_CACHE_KEY)).toBe(kept ? CACHED : null);
  });
});

describe('sortEntries', () => {
  const list = [
    entry(1, 'beta', { updated_at: '2025-03-01', created_at: '2025-01-02' }),
    entry(2, 'Alpha', { updated_at: '2025-01-01', created_at: '2025-01-03' }),
    entry(3, 'gamma', { is_favorite: true, updated_at: '2025-02-01', created_at: '2025-01-01' }),
    entry(4, 'delta', { updated_at: '2025-04-01', created_at: '2025-01-04' }),
  ];
  const CASES: Array<{ key: SortKey; expected: string[] }> = [
    { key: 'name-asc', expected: ['gamma', 'Alpha', 'beta', 'delta'] },
    { key: 'name-desc', expected: ['gamma', 'delta', 'beta', 'Alpha'] },
    { key: 'updated-desc', expected: ['gamma', 'delta', 'beta', 'Alpha'] },
    { key: 'created-desc', expected: ['gamma', 'delta', 'Alpha', 'beta'] },
  ];
  it.each(CASES)('$key', ({ key, expected }) => {
    expect(sortEntries(list, key).map((e) => e.title)).toEqual(expected);
    expect(list.map((e) => e.id)).toEqual([1, 2, 3, 4]);
  });

  it('orders several favourites by the key too and keeps equal keys in arrival order', () => {
    const mixed = [
      entry(1, 'same'),
      entry(2, 'zulu', { is_favorite: true }),
      entry(3, 'same', { is_favorite: true }),
      entry(4, 'same'),
      entry(5, 'able', { is_favorite: true }),
      entry(6, 'same', { is_favorite: true }),
      entry(7, 'able'),
    ];
    expect(sortEntries(mixed, 'name-asc').map((e) => e.id)).toEqual([5, 3, 6, 2, 7, 1, 4]);
    expect(sortEntries(mixed, 'name-desc').map((e) => e.id)).toEqual([2, 3, 6, 5, 1, 4, 7]);
  });
});
