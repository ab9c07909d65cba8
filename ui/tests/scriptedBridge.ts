import type { InvokeOptions, ShellApi } from '../src/core/bridge';

type Handler = (args: Record<string, unknown>) => unknown;

/** A stand-in for the desktop shell: answers commands from a script and records every call. */
export class ScriptedBridge implements ShellApi {
  label = 'main';
  calls: Array<{ cmd: string; args: Record<string, unknown>; options?: InvokeOptions }> = [];
  private handlers = new Map<string, Handler>();
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  /** Answers `cmd` with a value, or with the handler's result; a thrown text becomes the error. */
  on(cmd: string, answer: Handler | unknown): this {
    this.handlers.set(cmd, typeof answer === 'function' ? (answer as Handler) : () => answer);
    return this;
  }

  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw text;
    });
  }

  async invoke(cmd: string, args: Record<string, unknown>, options?: InvokeOptions): Promise<unknown> {
    this.calls.push(options ? { cmd, args, options } : { cmd, args });
    const handler = this.handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  }

  async listen(event: string, cb: (payload: unknown) => void) {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => {
      set.delete(cb);
    };
  }

  emit(event: string, payload: unknown = null) {
    for (const cb of [...(this.listeners.get(event) ?? [])]) cb(payload);
  }

  listenerCount(event: string) {
    return this.listeners.get(event)?.size ?? 0;
  }

  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  install(): this {
    window.__TESSARINE__ = this;
    return this;
  }
}

/** The answers the app needs to start, unlock and show an empty main window. */
export function appStartBridge(storedEmail: string | null): ScriptedBridge {
  return new ScriptedBridge()
    .on('plugin:app|version', '1.0.5')
    .on('vault_get_stored_session_info', storedEmail)
    .on('vault_restore_session', null)
    .on('vault_get_avatar', null)
    .on('vault_get_setting', null)
    .on('get_entries', [])
    .on('get_categories', [])
    .on('get_sync_status', { state: 'Idle', last_sync: null, error: null })
    .on('get_recent_entries', [])
    .on('get_all_tags', [])
    .on('cloud_fetch_profile', {})
    .on('is_msix_package', false)
    .on('plugin:updater|check', null);
}
