import { useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { DEFAULT_SHORTCUTS, LANGUAGES, type Shortcuts } from '../core/shortcuts';
import { AccountTab, type AccountTabProps } from './AccountTab';
import { DiscordTab, ExtensionTab } from './ConnectionTabs';
import { ModalCard } from './dialogFrame';
import { SecurityTab, type SecurityTabProps } from './SecurityTab';
import { OptionButton, Section, secondaryButton } from './settingsParts';
import { ShortcutRecorder } from './ShortcutRecorder';
import { shortcutHolder } from './shortcutRecording';

export const SETTINGS_TABS = [
  ['cuenta', 'settings.tabs.account'],
  ['seguridad', 'settings.tabs.security'],
  ['atajos', 'settings.tabs.shortcuts'],
  ['extension', 'settings.tabs.extension'],
  ['equipo', 'settings.plans.team.sharedEntriesTitle'],
  ['discord', 'settings.tabs.discord'],
  ['idioma', 'settings.tabs.language'],
] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number][0];

export type SettingsDialogProps = Omit<AccountTabProps, 'isCloudMode'> &
  Omit<SecurityTabProps, 'current' | 'isCloudMode'> & {
    shortcuts: Shortcuts;
    onShortcutsChange: (next: Shortcuts) => void | Promise<void>;
    /** The shared-category section the team work provides. */
    teamSection: ReactNode;
    onClose: () => void;
  };

const LOCAL_SHORTCUTS = ['search', 'newEntry', 'lock'] as const;

export function SettingsDialog(props: SettingsDialogProps) {
  const { t } = useTranslation();
  const [tab, setTab] = useState<SettingsTab>('cuenta');
  // A tab keeps its form state once visited; its reads run again each time it becomes current.
  const [visited, setVisited] = useState<ReadonlySet<SettingsTab>>(() => new Set(['cuenta']));
  const isCloudMode = props.userEmail !== null;
  const [shortcutTaken, setShortcutTaken] = useState<string | null>(null);

  const choose = (next: SettingsTab) => {
    setTab(next);
    setVisited((set) => (set.has(next) ? set : new Set([...set, next])));
  };

  const panel = (id: SettingsTab, content: ReactNode, keep = true) =>
    (keep ? visited.has(id) : tab === id) && (
      <div key={id} role="tabpanel" hidden={tab !== id}>
        {content}
      </div>
    );

  const setShortcut = (key: keyof Shortcuts) => (value: string) => {
    const holder = shortcutHolder(props.shortcuts, key, value);
    setShortcutTaken(holder && t('settings.shortcuts.taken', { shortcut: value, label: t(`settings.shortcuts.${holder}`) }));
    if (!holder) void props.onShortcutsChange({ ...props.shortcuts, [key]: value });
  };

  return (
    <ModalCard title={t('settings.title')} width={480} onClose={props.onClose}>
      <div role="tablist" className="flex shrink-0 flex-wrap gap-x-1 border-b border-[#363a4f] px-3">
        {SETTINGS_TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            onClick={() => choose(id)}
            className={`cursor-pointer border-b-2 px-2.5 py-2 text-xs whitespace-nowrap ${
              tab === id ? 'border-[#c6a0f6] text-[#c6a0f6]' : 'border-transparent text-[#6e738d]'
            }`}
          >
            {t(label)}
          </button>
        ))}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">
        {panel('cuenta', <AccountTab {...props} isCloudMode={isCloudMode} />)}
        {panel('seguridad', <SecurityTab {...props} current={tab === 'seguridad'} isCloudMode={isCloudMode} />)}
        {panel(
          'atajos',
          <>
            <Section title={t('settings.shortcuts.title')} desc={t('settings.shortcuts.desc')} />
            <div className="rounded-lg bg-[#24273a] px-3 py-1">
              {LOCAL_SHORTCUTS.map((key) => (
                <ShortcutRecorder
                  key={key}
                  label={t(`settings.shortcuts.${key}`)}
                  value={props.shortcuts[key]}
                  defaultValue={DEFAULT_SHORTCUTS[key]}
                  onChange={setShortcut(key)}
                />
              ))}
            </div>
            {shortcutTaken && (
              <p role="alert" className="mt-2 text-[12px] text-[#ed8796]">
                {shortcutTaken}
              </p>
            )}
            <button
              type="button"
              className={`${secondaryButton} mt-2`}
              onClick={() => {
                setShortcutTaken(null);
                void props.onShortcutsChange({ ...DEFAULT_SHORTCUTS });
              }}
            >
              {t('settings.shortcuts.restoreAll')}
            </button>
            <div className="mt-3 rounded-lg bg-[#24273a] px-3 py-2">
              <h4 className="text-xs font-semibold text-[#a5adcb]">{t('settings.shortcuts.global')}</h4>
              <ShortcutRecorder
                label={t('settings.shortcuts.quickAccess')}
                value={props.shortcuts.quickAccess}
                defaultValue={DEFAULT_SHORTCUTS.quickAccess}
                onChange={setShortcut('quickAccess')}
              />
              <p className="text-[11px] text-[#6e738d]">{t('settings.shortcuts.globalNote')}</p>
            </div>
          </>,
          // Unmounted when left, so a recorder never keeps listening behind another tab.
          false,
        )}
        {panel('extension', <ExtensionTab current={tab === 'extension'} />)}
        {panel('equipo', props.teamSection)}
        {panel('discord', <DiscordTab current={tab === 'discord'} isCloudMode={isCloudMode} />)}
        {panel('idioma', <LanguageTab />)}
      </div>
    </ModalCard>
  );
}

function LanguageTab() {
  const { t, i18n } = useTranslation();
  return (
    <div className="flex flex-col gap-1.5">
      <Section title={t('settings.language.title')} desc={t('settings.language.desc')} />
      {LANGUAGES.map(({ code, label }) => (
        <OptionButton key={code} label={label} chosen={i18n.resolvedLanguage === code} onClick={() => void i18n.changeLanguage(code)} />
      ))}
    </div>
  );
}
