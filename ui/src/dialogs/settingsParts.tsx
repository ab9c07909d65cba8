import type { ReactNode } from 'react';

export const inputClass =
  'w-full rounded-lg border border-[#363a4f] bg-[#24273a] px-3 py-2 text-[13px] text-[#cad3f5] outline-none focus:border-[#c6a0f6]';
export const primaryButton =
  'cursor-pointer rounded-lg bg-[#c6a0f6] px-3 py-2 text-[13px] font-semibold text-[#1e2030] disabled:cursor-default disabled:opacity-50';
export const secondaryButton =
  'cursor-pointer rounded-lg bg-[#363a4f] px-3 py-2 text-[13px] text-[#cad3f5] disabled:cursor-default disabled:opacity-50';

export function Section({ title, desc, children }: { title: ReactNode; desc?: ReactNode; children?: ReactNode }) {
  return (
    <section className={children ? 'border-b border-[#363a4f] py-4 first:pt-0 last:border-b-0' : 'pb-1'}>
      <h3 className="text-[13px] font-semibold text-[#cad3f5]">{title}</h3>
      {desc && <p className="mt-0.5 mb-2 text-xs text-[#6e738d]">{desc}</p>}
      {children}
    </section>
  );
}

/** An option button of a choice list; the chosen one is mauve with a check mark. */
export function OptionButton({ label, chosen, onClick }: { label: string; chosen: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      aria-pressed={chosen}
      onClick={onClick}
      className={`flex cursor-pointer items-center justify-between rounded-lg border px-3 py-1.5 text-left text-xs ${
        chosen ? 'border-[#c6a0f6] bg-[#c6a0f6]/15 text-[#c6a0f6]' : 'border-[#363a4f] bg-[#24273a] text-[#cad3f5]'
      }`}
    >
      <span>{label}</span>
      {chosen && <span>✓</span>}
    </button>
  );
}
