import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The transport is chosen from the page address, so each test loads the module afresh.
async function loadBridge(search: string) {
  window.history.replaceState({}, '', `/index.html${search}`);
  vi.resetModules();
  return import('../src/core/bridge');
}

class FakeEventSource {
  static last: FakeEventSource | null = null;
  onmessage: ((msg: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
  send(data: unknown) {
    this.onmessage?.({ data: JSON.stringify(data) });
  }
}

function respond(status: number, body: string, type = 'application/json', headers: Record<string, string> = {}) {
  return vi.fn(async () => new Response(body, { status, headers: { 'content-type': type, ...headers } }));
}

// A framed body delivered in pieces cut at `cuts`; `open` keeps the stream from ever ending after
// its last byte, as a browser under network tracing can hold the end back.
function respondInPieces(body: string, cuts: number[], headers: Record<string, string>, open = false) {
  const bytes = new TextEncoder().encode(body);
  const ends = [...cuts, bytes.length];
  return vi.fn(async () => {
    let piece = 0;
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        if (piece === ends.length) return open ? new Promise<void>(() => {}) : controller.close();
        controller.enqueue(bytes.slice(piece === 0 ? 0 : ends[piece - 1], ends[piece]));
        piece += 1;
      },
    });
    return new Response(stream, { status: 200, headers: { 'content-type': 'application/x-tessarine-frames', ...headers } });
  });
}

beforeEach(() => {
  vi.stubGlobal('EventSource', FakeEventSource);
});

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__TESSARINE__;
  window.history.replaceState({}, '', '/');
});

describe('test-host transport', () => {
  it('posts the command with the token header and JSON arguments', async () => {
    const fetch = respond(200, '[{"id":1}]');
    vi.stubGlobal('fetch', fetch);
    const bridge = await loadBridge('?token=t0k&window=quickaccess');
    await expect(bridge.invoke('get_entries', { category: null, search: '' })).resolves.toEqual([{ id: 1 }]);
    expect(bridge.windowLabel()).toBe('quickaccess');
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/__invoke/get_entries');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>)['x-test-host-token']).toBe('t0k');
    expect(JSON.parse(init.body as string)).toEqual({ category: null, search: '' });
  });

  it('encodes plug-in command names in the path', async () => {
    const fetch = respond(200, '"1.0.5"');
    vi.stubGlobal('fetch', fetch);
    const bridge = await loadBridge('?token=t&window=main');
    await expect(bridge.appVersion()).resolves.toBe('1.0.5');
    expect((fetch.mock.calls[0] as unknown as [string])[0]).toBe('/__invoke/plugin%3Aapp%7Cversion');
  });

  it('asks for framed answers and joins their pieces; plain answers stay plain', async () => {
    const framed = respond(200, '[{"id":1},{"id":2}]\n[{"id":3}]', 'application/x-tessarine-frames');
    vi.stubGlobal('fetch', framed);
    const bridge = await loadBridge('?token=t&window=main');
    await expect(bridge.invoke('get_entries')).resolves.toEqual([{ id: 1 }, { id: 2 }, { id: 3 }]);
    const [, init] = framed.mock.calls[0] as unknown as [string, RequestInit];
    expect((init.headers as Record<string, string>).accept).toContain('application/x-tessarine-frames');
    vi.stubGlobal('fetch', respond(200, '{"a":[1,2]}'));
    await expect(bridge.invoke('get_settings')).resolves.toEqual({ a: [1, 2] });
  });

  it('answers a framed body at its Content-Length without waiting for the stream to end', async () => {
    const body = '[{"id":1}]\n[{"id":2}]';
    vi.stubGlobal('fetch', respondInPieces(body, [4, 15], { 'content-length': String(body.length) }, true));
    const bridge = await loadBridge('?token=t&window=main');
    await expect(bridge.invoke('get_entries')).resolves.toEqual([{ id: 1 }, { id: 2 }]);
  });

  // Content-Length counts coded bytes; taken for the decoded stream it would cut the answer short
  // where the decoded pieces happen to add up to it.
  it.each(['gzip', 'br'])('reads a %s-coded framed body to its end, whatever its Content-Length', async (coding) => {
    const body = '[{"id":1}]\n[{"id":2}]\n[{"id":3}]';
    vi.stubGlobal('fetch', respondInPieces(body, [11], { 'content-encoding': coding, 'content-length': '11' }));
    const bridge = await loadBridge('?token=t&window=main');
    await expect(bridge.invoke('get_entries')).resolves.toEqual([{ id: 1 }, { id: 2 }, { id: 3 }]);
  });

  const FAILURES: Array<{ status: number; body: string; error: string }> = [
    { status: 422, body: '"Contraseña maestra incorrecta"', error: 'Contraseña maestra incorrecta' },
    { status: 404, body: '"Command nope not found"', error: 'Command nope not found' },
    { status: 401, body: 'unauthorized', error: 'HTTP 401: unauthorized' },
  ];

  it.each(FAILURES)('a $status answer rejects with "$error"', async ({ status, body, error }) => {
    vi.stubGlobal('fetch', respond(status, body));
    const bridge = await loadBridge('?token=t&window=main');
    await expect(bridge.invoke('nope')).rejects.toBe(error);
  });

  it('hears events from the stream, with the token in its query, until unlistened', async () => {
    const bridge = await loadBridge('?token=a%26b&window=main');
    const heard: unknown[] = [];
    const unlisten = await bridge.listen('tray-lock', (p) => heard.push(p));
    expect(FakeEventSource.last!.url).toBe('/__events?token=a%26b');
    FakeEventSource.last!.send({ event: 'tray-lock', payload: 1 });
    FakeEventSource.last!.send({ event: 'cloud-session-expired', payload: 2 });
    unlisten();
    FakeEventSource.last!.send({ event: 'tray-lock', payload: 3 });
    expect(heard).toEqual([1]);
  });
});

describe('shell transport', () => {
  it('prefers the injected shell and turns its failures into text', async () => {
    const bridge = await loadBridge('');
    window.__TESSARINE__ = {
      label: 'main',
      invoke: async (cmd) => {
        throw new Error(`no ${cmd}`);
      },
      listen: async () => () => {},
    };
    await expect(bridge.invoke('vault_lock')).rejects.toBe('no vault_lock');
  });

  it('without any shell, commands fail and the window counts as main', async () => {
    const bridge = await loadBridge('');
    await expect(bridge.invoke('vault_lock')).rejects.toBe('Shell no disponible');
    expect(bridge.windowLabel()).toBe('main');
  });
});
