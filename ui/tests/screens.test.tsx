import { act, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { LoginScreen } from '../src/auth/LoginScreen';
import { UnlockScreen, RESET_CODE_DELAY_MS } from '../src/auth/UnlockScreen';
import { MfaLoginScreen } from '../src/auth/MfaLoginScreen';
import { OAuthVaultScreen } from '../src/auth/OAuthVaultScreen';
import { filterOtpInput, filterResetCode } from '../src/auth/inputs';
import { ScriptedBridge } from './scriptedBridge';


const noop = async () => {};
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = (placeholder: string) => screen.getByPlaceholderText(placeholder) as HTMLInputElement;
const isRed = (el: HTMLElement) => el.className.includes('border-[#ed8796]');

/** Types one key at a time, as the field's own filter sees it. */
function typeKeys(input: HTMLInputElement, keys: string[]) {
  for (const key of keys) fireEvent.change(input, { target: { value: input.value + key } });
}

describe('input filters', () => {
  const OTP: Array<[string, string]> = [
    ['12a 34 56', '12 34 5'],
    ['123 456', '123 456'],
    ['abc', ''],
    ['1234567890', '1234567'],
  ];
  it.each(OTP)('second-factor code %j → %j', (typed, kept) => expect(filterOtpInput(typed)).toBe(kept));

  const RESET: Array<[string, string]> = [
    ['12-34-56', '123456'],
    ['1234567', '123456'],
    [' 1 2 3 ', '123'],
  ];
  it.each(RESET)('reset code %j → %j', (typed, kept) => expect(filterResetCode(typed)).toBe(kept));
});

function renderLogin(overrides: Partial<Parameters<typeof LoginScreen>[0]> = {}) {
  const props = {
    onLogin: vi.fn(noop),
    onSendSignupOtp: vi.fn(noop),
    onRegister: vi.fn(noop),
    onOAuthLogin: vi.fn(noop),
    onCancelOAuth: vi.fn(noop),
    error: null,
    clearError: vi.fn(),
    ...overrides,
  };
  render(<LoginScreen {...props} />);
  return props;
}

describe('LoginScreen', () => {
  it('keeps sign-in disabled for a blank e-mail and sends the trimmed one', async () => {
    const props = renderLogin();
    fireEvent.change(field('Email'), { target: { value: '   ' } });
    fireEvent.change(field('Contraseña'), { target: { value: 'secret' } });
    expect(button('Iniciar sesión').disabled).toBe(true);
    fireEvent.change(field('Email'), { target: { value: ' ana@example.com ' } });
    expect(button('Iniciar sesión').disabled).toBe(false);
    await act(async () => void fireEvent.click(button('Iniciar sesión')));
    expect(props.onLogin).toHaveBeenCalledWith('ana@example.com', 'secret');
  });

  it('registers through the e-mail code with its input rules', async () => {
    const props = renderLogin();
    fireEvent.click(screen.getByRole('tab', { name: 'Crear cuenta' }));
    fireEvent.change(field('Email'), { target: { value: 'ana@example.com ' } });
    const password = field('Contraseña (mínimo 8 caracteres)');
    const confirm = field('Confirmar contraseña');
    const submit = () => screen.getAllByRole('button', { name: 'Crear cuenta' }).find((b) => b.getAttribute('type') === 'submit') as HTMLButtonElement;

    fireEvent.change(password, { target: { value: '1234567' } });
    fireEvent.change(confirm, { target: { value: '1234567' } });
    expect(submit().disabled).toBe(true);

    fireEvent.change(password, { target: { value: '12345678' } });
    fireEvent.change(confirm, { target: { value: '1234567x' } });
    expect(submit().disabled).toBe(true);
    expect(isRed(confirm)).toBe(true);

    fireEvent.change(confirm, { target: { value: '12345678' } });
    expect(isRed(confirm)).toBe(false);
    fireEvent.change(field('Nombre (opcional)'), { target: { value: ' Ana ' } });
    await act(async () => void fireEvent.click(submit()));
    expect(props.onSendSignupOtp).toHaveBeenCalledWith('ana@example.com');

    const code = field('000 000');
    typeKeys(code, ['1', '2', 'a', ' ', '3', '4', ' ', '5', '6']);
    expect(code.value).toBe('12 34 5');
    expect(button('Verificar código').disabled).toBe(true);
    fireEvent.change(code, { target: { value: '123 456' } });
    expect(button('Verificar código').disabled).toBe(false);
    await act(async () => void fireEvent.click(button('Verificar código')));
    expect(props.onRegister).toHaveBeenCalledWith('ana@example.com', '123456', '12345678', 'Ana');
  });

  it('says why a new account cannot be created yet: a short password, then a confirmation that differs', () => {
    renderLogin();
    fireEvent.click(screen.getByRole('tab', { name: 'Crear cuenta' }));
    const alert = () => screen.queryByRole('alert')?.textContent ?? null;
    const cases = [
      { password: '1234567', confirm: '', says: 'La contraseña debe tener al menos 8 caracteres' },
      { password: '1234567', confirm: '1234567', says: 'La contraseña debe tener al menos 8 caracteres' },
      { password: '12345678', confirm: '1234', says: 'Las contraseñas no coinciden' },
      { password: '12345678', confirm: '', says: null },
      { password: '12345678', confirm: '12345678', says: null },
    ];
    for (const { password, confirm, says } of cases) {
      fireEvent.change(field('Contraseña (mínimo 8 caracteres)'), { target: { value: password } });
      fireEvent.change(field('Confirmar contraseña'), { target: { value: confirm } });
      expect(alert()).toBe(says);
    }
  });

  it('recovers with a code of at least 8 characters, sent trimmed, then signs in with the secret', async () => {
    const core = new ScriptedBridge().on('recovery_unlock_remote', 'the-master-password').install();
    const props = renderLogin();
    fireEvent.click(button('¿Tienes un código de recuperación?'));
    fireEvent.change(field('Email'), { target: { value: 'ana@example.com' } });
    const code = field('XXXX-XXXX-XXXX-XXXX-XXXX-XXXX');
    fireEvent.change(code, { target: { value: 'ABCD-EF' } });
    expect(button('Recuperar acceso').disabled).toBe(true);
    fireEvent.change(code, { target: { value: '  ABCD-EFGH  ' } });
    expect(button('Recuperar acceso').disabled).toBe(false);
    await act(async () => void fireEvent.click(button('Recuperar acceso')));
    expect(core.calls).toEqual([{ cmd: 'recovery_unlock_remote', args: { email: 'ana@example.com', code: 'ABCD-EFGH' } }]);
    expect(props.onLogin).toHaveBeenCalledWith('ana@example.com', 'the-master-password');
  });

  it('shows a failed recovery as its own error', async () => {
    new ScriptedBridge().fail('recovery_unlock_remote', 'Código de recuperación inválido').install();
    const props = renderLogin();
    fireEvent.click(button('¿Tienes un código de recuperación?'));
    fireEvent.change(field('Email'), { target: { value: 'ana@example.com' } });
    fireEvent.change(field('XXXX-XXXX-XXXX-XXXX-XXXX-XXXX'), { target: { value: 'ABCD-EFGH' } });
    await act(async () => void fireEvent.click(button('Recuperar acceso')));
    expect(screen.getByRole('alert').textContent).toBe('Código de recuperación inválido');
    expect(props.onLogin).not.toHaveBeenCalled();
  });
});

function renderUnlock(email: string, overrides: Partial<Parameters<typeof UnlockScreen>[0]> = {}) {
  const props = { email, onSubmit: vi.fn(noop), onLogout: vi.fn(noop), onReset: vi.fn(noop), error: null, clearError: vi.fn(), ...overrides };
  render(<UnlockScreen {...props} />);
  return props;
}

describe('UnlockScreen', () => {
  it('without a name or e-mail shows "?" and the product name', async () => {
    new ScriptedBridge().on('vault_get_avatar', null).on('vault_get_setting', null).install();
    renderUnlock('');
    await act(async () => {});
    expect(screen.getByText('?')).toBeTruthy();
    expect(screen.getByRole('heading').textContent).toBe('Tessarine');
  });

  it('shows the stored display name and its initial', async () => {
    new ScriptedBridge().on('vault_get_avatar', null).on('vault_get_setting', 'zoe').install();
    renderUnlock('ana@example.com');
    await act(async () => {});
    expect(screen.getByText('Z')).toBeTruthy();
    expect(screen.getByRole('heading').textContent).toBe('zoe');
  });

  it('resets the password with an e-mail code, then empties the vault', async () => {
    vi.useFakeTimers();
    const core = new ScriptedBridge()
      .on('vault_get_avatar', null)
      .on('vault_get_setting', null)
      .on('cloud_forgot_password', null)
      .on('cloud_reset_password', null)
      .install();
    const props = renderUnlock('ana@example.com');
    fireEvent.click(button('¿Olvidaste tu contraseña?'));
    await act(async () => void fireEvent.click(button('Enviar código')));
    expect(core.called('cloud_forgot_password')[0].args).toEqual({ email: 'ana@example.com' });
    await act(() => vi.advanceTimersByTimeAsync(RESET_CODE_DELAY_MS - 10));
    expect(screen.queryByPlaceholderText('000000')).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(10));

    const code = field('000000');
    fireEvent.change(code, { target: { value: '12-34-56' } });
    expect(code.value).toBe('123456');
    typeKeys(code, ['7']);
    expect(code.value).toBe('123456');
    fireEvent.change(field('Mínimo 8 caracteres'), { target: { value: 'newpassword' } });
    fireEvent.change(field('Repite la contraseña'), { target: { value: 'newpasswor' } });
    expect(button('Restablecer contraseña').disabled).toBe(true);
    fireEvent.change(field('Repite la contraseña'), { target: { value: 'newpassword' } });
    await act(async () => void fireEvent.click(button('Restablecer contraseña')));
    expect(core.called('cloud_reset_password')[0].args).toEqual({ email: 'ana@example.com', otp: '123456', newPassword: 'newpassword' });
    expect(props.onReset).toHaveBeenCalledOnce();
  });

  it('a second "send code" restarts the delay and leaves no timer behind', async () => {
    vi.useFakeTimers();
    const core = new ScriptedBridge()
      .on('vault_get_avatar', null)
      .on('vault_get_setting', null)
      .on('cloud_forgot_password', null)
      .install();
    renderUnlock('ana@example.com');
    fireEvent.click(button('¿Olvidaste tu contraseña?'));
    await act(async () => void fireEvent.click(button('Enviar código')));
    await act(() => vi.advanceTimersByTimeAsync(RESET_CODE_DELAY_MS / 2));
    await act(async () => void fireEvent.click(button('Enviar código')));
    expect(core.called('cloud_forgot_password')).toHaveLength(2);
    fireEvent.click(button('← Volver'));
    await act(() => vi.advanceTimersByTimeAsync(RESET_CODE_DELAY_MS * 2));
    expect(screen.queryByPlaceholderText('000000')).toBeNull();
    expect(button('Desbloquear')).toBeTruthy();
    vi.useRealTimers();
  });

  it('shows a failed unlock on the recovery-code step', async () => {
    new ScriptedBridge()
      .on('vault_get_avatar', null)
      .on('vault_get_setting', null)
      .on('recovery_unlock', 'a-stale-password')
      .install();
    function Harness() {
      const [error, setError] = useState<string | null>('left from the password step');
      return (
        <UnlockScreen
          email="ana@example.com"
          onSubmit={async () => setError('Contraseña incorrecta')}
          onLogout={noop}
          onReset={noop}
          error={error}
          clearError={() => setError(null)}
        />
      );
    }
    render(<Harness />);
    fireEvent.click(button('Tengo un código de recuperación'));
    expect(screen.queryByText('left from the password step')).toBeNull();
    fireEvent.change(field('XXXX-XXXX-XXXX-XXXX-XXXX-XXXX'), { target: { value: '12345678' } });
    await act(async () => void fireEvent.click(button('Desbloquear con código')));
    expect(screen.getByText('Contraseña incorrecta')).toBeTruthy();
    expect(isRed(field('XXXX-XXXX-XXXX-XXXX-XXXX-XXXX'))).toBe(true);
  });

  it('unlocks with a recovery code as the password', async () => {
    const core = new ScriptedBridge()
      .on('vault_get_avatar', null)
      .on('vault_get_setting', null)
      .on('recovery_unlock', 'the-master-password')
      .install();
    const props = renderUnlock('ana@example.com');
    fireEvent.click(button('Tengo un código de recuperación'));
    const code = field('XXXX-XXXX-XXXX-XXXX-XXXX-XXXX');
    fireEvent.change(code, { target: { value: '1234567' } });
    expect(button('Desbloquear con código').disabled).toBe(true);
    fireEvent.change(code, { target: { value: ' 12345678 ' } });
    await act(async () => void fireEvent.click(button('Desbloquear con código')));
    expect(core.called('recovery_unlock')[0].args).toEqual({ code: '12345678' });
    expect(props.onSubmit).toHaveBeenCalledWith('the-master-password');
  });
});

describe('MfaLoginScreen', () => {
  it('sends the code without blanks and keeps the error while typing', async () => {
    const onVerify = vi.fn(noop);
    const clearError = vi.fn();
    render(<MfaLoginScreen onVerify={onVerify} onCancel={noop} error="Código incorrecto" clearError={clearError} />);
    const code = field('000 000');
    fireEvent.change(code, { target: { value: '123 45' } });
    expect(button('Verificar').disabled).toBe(true);
    expect(clearError).not.toHaveBeenCalled();
    fireEvent.change(code, { target: { value: '123 456' } });
    await act(async () => void fireEvent.submit(code));
    expect(onVerify).toHaveBeenCalledWith('123456');
  });
});

describe('OAuthVaultScreen', () => {
  const CASES = [
    { hasVault: true, password: 'x', confirm: null, enabled: true },
    { hasVault: false, password: 'x', confirm: 'x', enabled: false },
    { hasVault: false, password: '1234567', confirm: '1234567', enabled: false },
    { hasVault: false, password: '12345678', confirm: '12345679', enabled: false },
    { hasVault: false, password: '12345678', confirm: '12345678', enabled: true },
  ];

  it.each(CASES)('hasVault $hasVault with $password / $confirm enabled: $enabled', ({ hasVault, password, confirm, enabled }) => {
    render(
      <OAuthVaultScreen email="ana@example.com" hasVault={hasVault} onSubmit={noop} onCancel={() => {}} error={null} clearError={() => {}} />,
    );
    const placeholder = hasVault ? 'Contraseña maestra' : 'Nueva contraseña maestra (mínimo 8 caracteres)';
    fireEvent.change(field(placeholder), { target: { value: password } });
    if (confirm !== null) fireEvent.change(field('Confirmar contraseña'), { target: { value: confirm } });
    const submit = button(hasVault ? 'Abrir vault' : 'Crear vault');
    expect(submit.disabled).toBe(!enabled);
  });
});
