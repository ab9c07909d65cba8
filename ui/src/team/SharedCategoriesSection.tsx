import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { api } from '../core/api';
import { errorText } from '../core/useVault';
import type { MainDialogsProps } from '../main/dialogTypes';
import type { TeamCategory } from '../main/Sidebar';
import { confirmAndRun, INPUT, MessageLine, TEAM_BLUE, type Message } from './dialogParts';

export interface SharedCategoriesProps {
  isCloudMode: boolean;
  teamCategories: TeamCategory[];
  onTeamCategoryCreated: (category: TeamCategory) => void;
  onTeamCategoryDeleted: (id: string) => void;
  onOpenTeamCategory: (category: TeamCategory) => void;
}

/** The settings dialog's shared-category section, wired to the window's team list. */
export function SharedCategoriesSection({ dialogs, isCloudMode }: { dialogs: MainDialogsProps; isCloudMode?: boolean }) {
  return (
    <SharedCategories
      isCloudMode={isCloudMode ?? !!dialogs.vault.storedEmail}
      teamCategories={dialogs.teamCategories}
      onTeamCategoryCreated={(category) => dialogs.setTeamCategories((list) => [...list, category])}
      onTeamCategoryDeleted={(id) => dialogs.setTeamCategories((list) => list.filter((c) => c.id !== id))}
      onOpenTeamCategory={(category) => {
        dialogs.close('settings');
        dialogs.openTeamCategory(category);
      }}
    />
  );
}

export function SharedCategories({ isCloudMode, teamCategories, onTeamCategoryCreated, onTeamCategoryDeleted, onOpenTeamCategory }: SharedCategoriesProps) {
  const { t } = useTranslation();
  const [name, setName] = useState('');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);

  const create = async (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (!trimmed || busy) return;
    setBusy(true);
    setMessage(null);
    try {
      onTeamCategoryCreated((await api.teamCreateCategory(trimmed)) as TeamCategory);
      setName('');
      setMessage({ ok: true, text: t('team.categoryCreated') });
    } catch (err) {
      setMessage({ ok: false, text: errorText(err) });
    }
    setBusy(false);
  };

  const remove = (category: TeamCategory) =>
    confirmAndRun(t('team.deleteConfirm', { name: category.name }), async () => {
      await api.teamDeleteCategory(category.id);
      onTeamCategoryDeleted(category.id);
    });

  return (
    <section className="flex flex-col gap-3" data-section="shared-categories">
      <h3 className="text-[13px] font-semibold">{t('settings.plans.team.sharedEntriesTitle')}</h3>
      {isCloudMode && (
        <>
          <form onSubmit={(e) => void create(e)} className="flex gap-2">
            <input value={name} onChange={(e) => setName(e.target.value)} placeholder={t('team.newCategoryPlaceholder')} className={INPUT} />
            <button type="submit" disabled={busy || !name.trim()} className="cursor-pointer rounded-lg px-3 text-[12px] text-[#1e2030] disabled:opacity-40" style={{ background: TEAM_BLUE }}>
              {busy ? '…' : t('team.createBtn')}
            </button>
          </form>
          <MessageLine message={message} className="" />
          {teamCategories.length === 0 ? (
            <p className="text-[12px] text-[#6e738d]">{t('team.noCategories')}</p>
          ) : (
            <ul className="flex flex-col gap-1">
              {teamCategories.map((category) => (
                <li key={category.id} className="flex items-center gap-2 rounded-lg bg-[#1e2030] px-3 py-1.5 text-[13px]">
                  <span>👥</span>
                  <span className="flex-1 truncate">{category.name}</span>
                  <button type="button" onClick={() => onOpenTeamCategory(category)} className="cursor-pointer rounded-md bg-[#363a4f] px-2 py-0.5 text-[11px]">
                    {t('team.manage')}
                  </button>
                  <button type="button" aria-label={t('team.deleteCategory')} onClick={() => void remove(category)} className="cursor-pointer px-1 text-[#ed8796]">
                    ✕
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      )}
    </section>
  );
}
