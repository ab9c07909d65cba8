import { useTranslation } from 'react-i18next';
import { auditIcon, auditText, localDateTime, type TeamAuditRecord } from './teamLogic';

/** The activity tab; every text comes from other members and is shown as text only. */
export function TeamAuditView({ records, loading }: { records: TeamAuditRecord[]; loading: boolean }) {
  const { t, i18n } = useTranslation();
  if (loading) return <p className="text-[12px] text-[#6e738d]">{t('common.loading')}</p>;
  if (records.length === 0) return <p className="text-[12px] text-[#6e738d]">{t('team.audit.empty')}</p>;
  const hasKey = (key: string) => i18n.exists(key);
  return (
    <ul className="flex flex-col gap-1.5 text-[12px]">
      {records.map((record, index) => (
        <li key={`${record.created_at}-${index}`} className="flex gap-2 rounded-lg bg-[#1e2030] px-3 py-1.5" data-audit-row>
          <span className="w-5 text-center">{auditIcon(record.action)}</span>
          <div className="flex min-w-0 flex-col">
            <span className="break-words">{auditText(record, t, hasKey)}</span>
            <span className="text-[10px] text-[#6e738d]">{localDateTime(record.created_at, i18n.language)}</span>
          </div>
        </li>
      ))}
    </ul>
  );
}
