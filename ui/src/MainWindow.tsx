import { useTranslation } from 'react-i18next';
import type { Vault } from './useVault';

// The vault view proper comes with its own module work; this keeps the screen usable meanwhile.
export function MainWindow({ vault }: { vault: Vault }) {
  const { t } = useTranslation();
  return (
    <div className="flex h-full flex-col items-center justify-center gap-3 text-[#cad3f5]">
      <div className="text-4xl">🔐</div>
      <p>{t('common.appName')}</p>
      {vault.error && <p className="text-xs text-[#ed8796]">{vault.error}</p>}
      <button
        type="button"
        onClick={() => void vault.lock().catch(() => {})}
        className="cursor-pointer rounded-[10px] bg-[#363a4f] px-4 py-2 text-sm hover:bg-[#494d64]"
      >
        🔒 {t('mainWindow.lock')}
      </button>
    </div>
  );
}

export default MainWindow;
