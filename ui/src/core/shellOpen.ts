import { invoke } from './bridge';

/** Opens an address in the system browser. */
export const openUrl = (url: string) => invoke<void>('plugin:shell|open', { path: url });
