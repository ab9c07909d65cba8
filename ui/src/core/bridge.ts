/*
 * The page's only way to the native side. Two transports, chosen at each call (the injected
 * shell wins when present):
 *
 * 1. Desktop shell. Before any page script runs, the shell defines
 *      window.__TESSARINE__ = {
 *        label: string,                                   // this window's label: "main" | "quickaccess"
 *        invoke(cmd: string, args: object, options?: {first?: number}): Promise<any>,
 *                                                         // resolves with the command's JSON result,
 *                                                         // rejects with the error text (a string);
 *                                                         // with `first`, an array result may hold
 *                                                         // only its first elements, at least that many
 *        listen(event: string, cb: (payload: any) => void): Promise<() => void>, // resolves to unlisten
 *      }
 *    `cmd` is a core command name ("get_entries") with its camelCase arguments, or a plug-in
 *    command. Plug-in commands the page sends, with their arguments and answers:
 *      "plugin:app|version" {} → "1.0.5"
 *      "plugin:updater|check" {headers: {"X-Tessarine-Token": token}} → {version, date, body} | null
 *      "plugin:updater|download_and_install" {} → null; meanwhile the shell emits to the calling
 *        window "plugin:updater|progress" with {event:"Started",data:{contentLength:number|null}},
 *        {event:"Progress",data:{chunkLength:number}} and {event:"Finished"}
 *      "plugin:process|restart" {}
 *      "plugin:shell|open" {path: url}
 *      "plugin:dialog|message" {message, title, kind, buttons?} → "Yes" | "No" | "Ok" ...
 *      "plugin:dialog|open" {directory: true, ...} → path | null
 *      "plugin:notification|is_permission_granted" {} → boolean
 *      "plugin:window|hide" {label}, "plugin:window|start_dragging" {label}
 *    Events the core sends, to every window: "tray-lock" (after the core locked the vault),
 *    "cloud-session-expired" and "vault-synced" (a synchronisation wrote rows into the vault).
 *
 * 2. Test host over HTTP, when the page URL carries ?token=<token>&window=<label>:
 *      POST /__invoke/<encodeURIComponent(cmd)>, header x-test-host-token: <token>,
 *        body = JSON args; 200 → JSON result; 422 → JSON string error text;
 *        with `accept: application/x-tessarine-frames` a large array result may come framed
 *        (several arrays, one a line; see answerFrames.js), read as it arrives and complete at
 *        its Content-Length;
 *        404 → JSON string "Command {} not found"; 401 or anything else → rejected.
 *      GET /__events?token=<token> as server-sent events, one `data:` line per event holding
 *        {"event": name, "payload": value}. EventSource cannot send headers, hence the token in
 *        the query.
 */

import { FRAMES_TYPE, readFramedArray } from './answerFrames.js';

export type Unlisten = () => void;

export interface InvokeOptions {
  /** An array answer is needed only up to this many elements; more may come. */
  first?: number;
}

export interface ShellApi {
  label: string;
  invoke(cmd: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown>;
  listen(event: string, cb: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __TESSARINE__?: ShellApi;
  }
}

const NO_SHELL = 'Shell no disponible';

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

function queryParams(): URLSearchParams {
  return new URLSearchParams(window.location.search);
}

type Listener = (payload: unknown) => void;

class HttpTransport implements ShellApi {
  private source: EventSource | null = null;
  private listeners = new Map<string, Set<Listener>>();

  constructor(
    private readonly token: string,
    readonly label: string,
  ) {}

  async invoke(cmd: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown> {
    let response: Response;
    try {
      response = await fetch(`/__invoke/${encodeURIComponent(cmd)}`, {
        method: 'POST',
        headers: {
          'content-type': 'application/json',
          accept: `${FRAMES_TYPE}, application/json`,
          'x-test-host-token': this.token,
        },
        body: JSON.stringify(args ?? {}),
      });
    } catch (e) {
      throw errorText(e);
    }
    if (response.status === 200 && response.body && response.headers.get('content-type') === FRAMES_TYPE) {
      try {
        return await readFramedArray(response.body, bodyLength(response), options?.first ?? null);
      } catch (e) {
        throw errorText(e);
      }
    }
    const body = await response.text();
    const parsed = parseJson(body);
    if (response.status === 200) return parsed.ok ? parsed.value : null;
    if ((response.status === 422 || response.status === 404) && parsed.ok) throw errorText(parsed.value);
    throw `HTTP ${response.status}${body ? `: ${body}` : ''}`;
  }

  async listen(event: string, cb: Listener): Promise<Unlisten> {
    this.ensureSource();
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => {
      set.delete(cb);
    };
  }

  private ensureSource() {
    if (this.source || typeof EventSource === 'undefined') return;
    this.source = new EventSource(`/__events?token=${encodeURIComponent(this.token)}`);
    this.source.onmessage = (msg) => {
      const parsed = parseJson(msg.data);
      if (!parsed.ok || typeof parsed.value !== 'object' || parsed.value === null) return;
      const { event, payload } = parsed.value as { event?: string; payload?: unknown };
      if (typeof event !== 'string') return;
      for (const cb of [...(this.listeners.get(event) ?? [])]) cb(payload);
    };
  }
}

// The length the stream will deliver: Content-Length counts the bytes as sent, which are the
// stream's own only when no content coding was applied.
function bodyLength(response: Response): number | null {
  const coding = response.headers.get('content-encoding');
  if (coding && coding.toLowerCase() !== 'identity') return null;
  const length = response.headers.get('content-length');
  return length !== null && /^\d+$/.test(length) ? Number(length) : null;
}

function parseJson(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

let httpTransport: HttpTransport | null = null;

function transport(): ShellApi | null {
  if (typeof window === 'undefined') return null;
  if (window.__TESSARINE__) return window.__TESSARINE__;
  const params = queryParams();
  const token = params.get('token');
  if (!token) return null;
  if (!httpTransport) httpTransport = new HttpTransport(token, params.get('window') ?? 'main');
  return httpTransport;
}

/** Runs one command; rejects with the command's error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<T> {
  const t = transport();
  if (!t) throw NO_SHELL;
  try {
    return (await (options ? t.invoke(cmd, args, options) : t.invoke(cmd, args))) as T;
  } catch (e) {
    throw errorText(e);
  }
}

export async function listen<T = unknown>(event: string, cb: (payload: T) => void): Promise<Unlisten> {
  const t = transport();
  if (!t) return () => {};
  return t.listen(event, cb as Listener);
}

export function windowLabel(): string {
  return transport()?.label ?? 'main';
}

export const appVersion = () => invoke<string>('plugin:app|version');

export const restartApp = () => invoke<void>('plugin:process|restart');

export const hideWindow = () => invoke<void>('plugin:window|hide', { label: windowLabel() });

export const startDragging = () => invoke<void>('plugin:window|start_dragging', { label: windowLabel() });

export interface UpdateInfo {
  version: string;
  date?: string | null;
  body?: string | null;
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const checkForUpdate = (headers: Record<string, string>) =>
  invoke<UpdateInfo | null>('plugin:updater|check', { headers });

export async function downloadAndInstall(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const unlisten = await listen<UpdateProgress>('plugin:updater|progress', onProgress);
  try {
    await invoke('plugin:updater|download_and_install', {});
  } finally {
    unlisten();
  }
}
