import { invoke } from '../core/bridge';
import i18n from '../core/shortcuts';

const productName = () => i18n.t('common.appName');

/** The native Yes/No box; the web view's own confirm decides when the shell cannot show it. */
export async function confirmDialog(message: string, title?: string): Promise<boolean> {
  try {
    const answer = await invoke<unknown>('plugin:dialog|message', {
      message,
      title: title ?? productName(),
      kind: 'warning',
      buttons: 'YesNo',
    });
    return answer === 'Yes';
  } catch {
    return window.confirm(message);
  }
}

export async function alertDialog(message: string, title?: string, kind: 'info' | 'warning' | 'error' = 'error') {
  try {
    await invoke('plugin:dialog|message', { message, title: title ?? productName(), kind, buttons: 'Ok' });
  } catch {
    window.alert(message);
  }
}
