import { useTranslation } from 'react-i18next';

// The quick-access list comes with its own work; the window already routes here.
export function QuickAccess() {
  const { t } = useTranslation();
  return (
    <div className="flex h-full items-center justify-center text-sm text-[#a5adcb]">{t('quickAccess.title')}</div>
  );
}
