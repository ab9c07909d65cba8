import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { App, UPDATE_CHECK_DELAY_MS } from '../src/App';
import { ErrorBoundary } from '../src/ErrorBoundary';
import { UpdateDialog, progressTracker } from '../src/dialogs/UpdateDialog';
import type { UpdateProgress } from '../src/core/bridge';
import { appStartBridge, ScriptedBridge } from './scriptedBridge';


function core(storedEmail: string | null) {
  return appStartBridge(storedEmail).install();
}

const settle = () => act(() => vi.advanceTimersByTimeAsync(50));

describe('App', () => {
  it('shows the version on the unlock screen but not on the main screen', async () => {
    vi.useFakeTimers();
    core('ana@example.com');
    render(<App />);
    expect(screen.getByText('Cargando Tessarine…')).toBeTruthy();
    await settle();
    expect(screen.getByText('v1.0.5')).toBeTruthy();
    fireEvent.change(screen.getByPlaceholderText('Contraseña maestra'), { target: { value: 'pw' } });
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Desbloquear' })));
    await settle();
    expect(screen.queryByText('v1.0.5')).toBeNull();
  });

  it('checks for updates once, 3 s after mount, with the access-token header', async () => {
    vi.useFakeTimers();
    const bridge = core(null).on('plugin:updater|check', { version: '1.1.0', body: 'Arreglos' });
    render(<App />);
    await act(() => vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS - 100));
    expect(bridge.called('plugin:updater|check')).toHaveLength(0);
    await act(() => vi.advanceTimersByTimeAsync(200));
    expect(bridge.called('is_msix_package')).toHaveLength(1);
    expect(Object.keys(bridge.called('plugin:updater|check')[0].args.headers as object)).toEqual(['X-Tessarine-Token']);
    expect(screen.getByText('Nueva versión disponible')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Más tarde' }));
    expect(screen.queryByText('Nueva versión disponible')).toBeNull();
  });
});

describe('ErrorBoundary', () => {
  it('locks the vault when it takes over the window', () => {
    const bridge = new ScriptedBridge().on('vault_lock', null).install();
    const Broken = () => {
      throw new Error('render broke');
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(bridge.called('vault_lock')).toHaveLength(1);
  });

  it('shows the failure and renders the children again on retry', () => {
    let fail = true;
    const Fragile = () => {
      if (fail) throw new Error('render broke');
      return <p>ok again</p>;
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Fragile />
      </ErrorBoundary>,
    );
    expect(screen.getByText('Algo salió mal')).toBeTruthy();
    expect(screen.getByText('render broke')).toBeTruthy();
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Reintentar' }));
    expect(screen.getByText('ok again')).toBeTruthy();
  });
});

describe('update progress', () => {
  const CASES: Array<{ events: UpdateProgress[]; expected: number[] }> = [
    {
      events: [
        { event: 'Started', data: { contentLength: 200 } },
        { event: 'Progress', data: { chunkLength: 50 } },
        { event: 'Progress', data: { chunkLength: 101 } },
        { event: 'Finished' },
      ],
      expected: [25, 76, 100],
    },
    {
      events: [
        { event: 'Started', data: { contentLength: null } },
        { event: 'Progress', data: { chunkLength: 50 } },
        { event: 'Finished' },
      ],
      expected: [100],
    },
  ];

  it.each(CASES)('reports $expected', ({ events, expected }) => {
    const seen: number[] = [];
    let finished = false;
    const track = progressTracker((p) => seen.push(p), () => (finished = true));
    events.forEach(track);
    expect(seen).toEqual(expected);
    expect(finished).toBe(true);
  });

  it('shows a failed install with its text, or the catalogue text when empty', async () => {
    const bridge = new ScriptedBridge().fail('plugin:updater|download_and_install', '').install();
    render(<UpdateDialog update={{ version: '1.1.0' }} onDismiss={() => {}} />);
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Actualizar ahora' })));
    expect(screen.getByText('Error al descargar la actualización.')).toBeTruthy();
    bridge.fail('plugin:updater|download_and_install', 'firma inválida');
    await act(async () => void fireEvent.click(screen.getByRole('button', { name: 'Actualizar ahora' })));
    expect(screen.getByText('firma inválida')).toBeTruthy();
    expect(bridge.listenerCount('plugin:updater|progress')).toBe(0);
  });
});
