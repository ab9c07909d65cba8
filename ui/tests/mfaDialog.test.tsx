import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { MfaDialog, type MfaFactor } from '../src/dialogs/MfaDialog';
import { ScriptedBridge } from './scriptedBridge';

const flush = () => act(async () => {});
const factor = (id: string, status: string, factor_type = 'totp'): MfaFactor => ({ id, friendly_name: `F ${id}`, factor_type, status });
const ENROLMENT = { id: 'new', type: 'totp', totp: { uri: 'otpauth://totp/T:ana?secret=ABC', secret: 'ABCDEFGH' } };

async function open() {
  const onClose = vi.fn();
  render(<MfaDialog onClose={onClose} />);
  await flush();
  return onClose;
}

async function enrol() {
  const onClose = await open();
  fireEvent.click(screen.getByRole('button', { name: '+ Añadir autenticador' }));
  await flush();
  return { onClose, code: () => screen.getByPlaceholderText('000 000') as HTMLInputElement };
}

describe('MfaDialog', () => {
  it('removes unfinished authenticators one after another on opening and lists only the verified', async () => {
    const log: string[] = [];
    let release: (() => void) | null = null;
    const bridge = new ScriptedBridge()
      .on('cloud_mfa_list_factors', [factor('v', 'verified'), factor('u1', 'unverified'), factor('p', 'unverified', 'phone'), factor('u2', 'unverified')])
      .on('cloud_mfa_unenroll', ({ factorId }: Record<string, unknown>) => {
        log.push(`start ${factorId}`);
        return new Promise<void>((resolve) => {
          release = () => {
            log.push(`end ${factorId}`);
            resolve();
          };
        });
      })
      .install();
    render(<MfaDialog onClose={() => {}} />);
    await flush();
    expect(log).toEqual(['start u1']);
    await act(async () => release?.());
    await act(async () => release?.());
    expect(log).toEqual(['start u1', 'end u1', 'start u2', 'end u2']);
    expect(bridge.called('cloud_mfa_unenroll').map((c) => c.args.factorId)).toEqual(['u1', 'u2']);
    expect(screen.getByTestId('mfa-status').textContent).toBe('2FA activado — 1 factor verificado');
    expect(screen.queryByRole('button', { name: '+ Añadir autenticador' })).toBeNull();
  });

  const labelCases = [
    { type: 'phone', label: 'Autenticador SMS · ✓ Verificado' },
    { type: 'totp', label: 'Autenticador TOTP · ✓ Verificado' },
    { type: 'webauthn', label: 'Autenticador TOTP · ✓ Verificado' },
  ];
  it.each(labelCases)('labels a $type factor "$label"', async ({ type, label }) => {
    new ScriptedBridge().on('cloud_mfa_list_factors', [factor('a', 'verified', type)]).install();
    await open();
    expect(screen.getByText(label)).toBeTruthy();
  });

  it('shows why the list could not be read, never the disabled badge', async () => {
    new ScriptedBridge().fail('cloud_mfa_list_factors', 'Sin conexión: x').install();
    await open();
    expect(screen.getByRole('alert').textContent).toBe('Sin conexión: x');
    expect(screen.queryByTestId('mfa-status')).toBeNull();
    expect(screen.queryByRole('button', { name: '+ Añadir autenticador' })).toBeNull();
  });

  it('enrols an authenticator without a phone and shows its QR code and key', async () => {
    const bridge = new ScriptedBridge().on('cloud_mfa_list_factors', []).on('cloud_mfa_enroll', ENROLMENT).install();
    const { code } = await enrol();
    expect(bridge.called('cloud_mfa_enroll')[0].args).toEqual({ factorType: 'totp' });
    expect(JSON.stringify(bridge.called('cloud_mfa_enroll')[0].args)).not.toContain('phone');
    expect(screen.getByTestId('mfa-qr').querySelector('svg')).toBeTruthy();
    expect(screen.getByText('ABCDEFGH')).toBeTruthy();
    expect(code().maxLength).toBe(7);
    expect(document.activeElement).toBe(code());
  });

  it('draws no QR code without a URI and no key box without a secret, but still asks for the code', async () => {
    new ScriptedBridge().on('cloud_mfa_list_factors', []).on('cloud_mfa_enroll', { id: 'new', totp: {} }).install();
    const { code } = await enrol();
    expect(screen.queryByTestId('mfa-qr')).toBeNull();
    expect(screen.queryByText('Clave manual (si no puedes escanear):')).toBeNull();
    expect(code()).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Activar 2FA' })).toBeTruthy();
  });

  it('counts the code without white space, sends it without, and lists the new factor afterwards', async () => {
    let listed = [] as MfaFactor[];
    const bridge = new ScriptedBridge()
      .on('cloud_mfa_list_factors', () => listed)
      .on('cloud_mfa_enroll', ENROLMENT)
      .on('cloud_mfa_challenge', 'ch-1')
      .on('cloud_mfa_verify_enroll', () => {
        listed = [{ ...factor('new', 'verified'), friendly_name: 'Mi móvil' }];
        return null;
      })
      .install();
    const { code } = await enrol();
    const activate = () => screen.getByRole('button', { name: 'Activar 2FA' }) as HTMLButtonElement;
    fireEvent.change(code(), { target: { value: '12 345' } });
    expect(activate().disabled).toBe(true);
    fireEvent.change(code(), { target: { value: '123 456' } });
    expect(activate().disabled).toBe(false);
    fireEvent.click(activate());
    await flush();
    expect(bridge.called('cloud_mfa_verify_enroll')[0].args).toEqual({ factorId: 'new', challengeId: 'ch-1', code: '123456' });
    expect(screen.getByRole('status').textContent).toBe('2FA activado correctamente');
    expect(screen.getByText('Mi móvil')).toBeTruthy();
  });

  it('starts the activation on Enter without the length test, and stays for another try on failure', async () => {
    const bridge = new ScriptedBridge()
      .on('cloud_mfa_list_factors', [])
      .on('cloud_mfa_enroll', ENROLMENT)
      .on('cloud_mfa_challenge', 'ch-1')
      .fail('cloud_mfa_verify_enroll', 'Código incorrecto')
      .install();
    const { code } = await enrol();
    fireEvent.change(code(), { target: { value: '12' } });
    fireEvent.keyDown(code(), { key: 'Enter' });
    await flush();
    expect(bridge.called('cloud_mfa_challenge')).toHaveLength(1);
    expect(screen.getByRole('alert').textContent).toBe('Código incorrecto');
    expect(screen.getByPlaceholderText('000 000')).toBeTruthy();
  });

  it('on close in enroll-verify starts the removal without waiting for it', async () => {
    const bridge = new ScriptedBridge().on('cloud_mfa_list_factors', []).on('cloud_mfa_enroll', ENROLMENT).install();
    const { onClose } = await enrol();
    bridge.on('cloud_mfa_unenroll', () => new Promise(() => {}));
    fireEvent.click(screen.getByRole('button', { name: '✕' }));
    expect(bridge.called('cloud_mfa_unenroll').map((c) => c.args.factorId)).toEqual(['new']);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('cancel removes the pending factor, awaited, before going back to the list', async () => {
    let release: () => void = () => {};
    const bridge = new ScriptedBridge().on('cloud_mfa_list_factors', []).on('cloud_mfa_enroll', ENROLMENT).install();
    await enrol();
    bridge.on('cloud_mfa_unenroll', () => new Promise<void>((resolve) => (release = resolve)));
    fireEvent.click(screen.getByRole('button', { name: 'Cancelar' }));
    await flush();
    expect(screen.getByPlaceholderText('000 000')).toBeTruthy();
    await act(async () => release());
    expect(screen.queryByPlaceholderText('000 000')).toBeNull();
    expect(screen.getByTestId('mfa-status')).toBeTruthy();
  });

  const escapeCases = [
    { view: 'enroll-verify', unenrolled: ['new'] },
    { view: 'list', unenrolled: [] },
  ];
  it.each(escapeCases)('Escape in $view closes, and no window handler behind it sees the key', async ({ view, unenrolled }) => {
    const bridge = new ScriptedBridge().on('cloud_mfa_list_factors', []).on('cloud_mfa_enroll', ENROLMENT).on('cloud_mfa_unenroll', null).install();
    const mainWindowKeys = vi.fn();
    window.addEventListener('keydown', mainWindowKeys);
    const onClose = view === 'list' ? await open() : (await enrol()).onClose;
    fireEvent.keyDown(document.body, { key: 'Escape' });
    window.removeEventListener('keydown', mainWindowKeys);
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(mainWindowKeys).not.toHaveBeenCalled();
    expect(bridge.called('cloud_mfa_unenroll').map((c) => c.args.factorId)).toEqual(unenrolled);
  });

  it('closes on a click on the backdrop, not inside the panel', async () => {
    new ScriptedBridge().on('cloud_mfa_list_factors', []).install();
    const onClose = await open();
    fireEvent.click(screen.getByText('2FA desactivado'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('dialog'));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('asks before removing a factor; a failure shows its text and keeps the list', async () => {
    const bridge = new ScriptedBridge()
      .on('cloud_mfa_list_factors', [factor('v', 'verified')])
      .on('plugin:dialog|message', 'Yes')
      .fail('cloud_mfa_unenroll', 'Error del servidor: 500')
      .install();
    await open();
    fireEvent.click(screen.getByRole('button', { name: 'Eliminar' }));
    await flush();
    expect(bridge.called('plugin:dialog|message')[0].args.message).toBe('¿Desactivar el factor F v?');
    expect(screen.getByRole('alert').textContent).toBe('Error del servidor: 500');
    expect(screen.getByText('F v')).toBeTruthy();
  });
});
