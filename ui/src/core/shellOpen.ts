import { invoke } from './bridge';

/** An http or https address with a host, read as the browser reads it: the only kind the app opens. */
export function isWebAddress(text: string): boolean {
  try {
    const address = new URL(text);
    return (address.protocol === 'http:' || address.protocol === 'https:') && address.hostname !== '';
  } catch {
    return false;
  }
}

/** Opens a web address in the system browser; anything else (a script, a file) never leaves the page. */
export async function openUrl(url: string): Promise<void> {
  if (!isWebAddress(url)) throw new Error(`refusing to open \`${url}\``);
  await invoke<void>('plugin:shell|open', { path: url });
}
