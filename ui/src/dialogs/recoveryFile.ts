import { utcDate } from './download';

export const recoveryFileName = (now: Date) => `tessarine-recovery-codes-${utcDate(now)}.txt`;

export interface RecoveryFileTexts {
  title: string;
  generatedOn: string;
  note: string;
}

/** The saved codes file: a heading, the date line, the note, then one numbered code a line. */
export function recoveryFileText(codes: readonly string[], texts: RecoveryFileTexts): string {
  const lines = [
    `Tessarine — ${texts.title}`,
    texts.generatedOn,
    '',
    texts.note,
    '',
    ...codes.map((code, i) => `${String(i + 1).padStart(2, ' ')}. ${code}`),
    '',
  ];
  return lines.join('\n');
}
