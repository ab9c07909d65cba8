import type { ReactNode } from 'react';

export type InlinePart = { kind: 'text' | 'bold' | 'italic' | 'code'; text: string };

const MARKS: Array<{ open: string; kind: InlinePart['kind'] }> = [
  { open: '**', kind: 'bold' },
  { open: '*', kind: 'italic' },
  { open: '`', kind: 'code' },
];

/** Bold, italic and code spans, leftmost first, each the shortest enclosed text; marks do not nest. */
export function inlineParts(line: string): InlinePart[] {
  const parts: InlinePart[] = [];
  let plain = '';
  let i = 0;
  outer: while (i < line.length) {
    for (const { open, kind } of MARKS) {
      if (!line.startsWith(open, i)) continue;
      const close = line.indexOf(open, i + open.length + 1);
      if (close < 0) continue;
      if (plain) parts.push({ kind: 'text', text: plain });
      plain = '';
      parts.push({ kind, text: line.slice(i + open.length, close) });
      i = close + open.length;
      continue outer;
    }
    plain += line[i];
    i += 1;
  }
  if (plain) parts.push({ kind: 'text', text: plain });
  return parts;
}

/** React elements only: a note's text never becomes markup. */
export function renderInlineMarkup(line: string): ReactNode[] {
  return inlineParts(line).map((part, i) => {
    switch (part.kind) {
      case 'bold':
        return <strong key={i}>{part.text}</strong>;
      case 'italic':
        return <em key={i}>{part.text}</em>;
      case 'code':
        return (
          <code key={i} className="rounded bg-[#363a4f] px-1 font-mono text-[12px]">
            {part.text}
          </code>
        );
      default:
        return <span key={i}>{part.text}</span>;
    }
  });
}

export type NoteBlock =
  | { kind: 'h1' | 'h2' | 'heading' | 'subheading' | 'quote' | 'paragraph'; text: string; inline: boolean }
  | { kind: 'gap' }
  | { kind: 'list'; items: string[] };

type LineRule = (line: string, blocksSoFar: number) => NoteBlock | { kind: 'bullet'; text: string } | { kind: 'skip' } | null;

// The detail pane reads any white space after the marks; the card only a single blank.
const detailLine: LineRule = (line) => {
  if (/^##\s/.test(line)) return { kind: 'h2', text: line.slice(3), inline: false };
  if (/^#\s/.test(line)) return { kind: 'h1', text: line.slice(2), inline: false };
  if (/^-\s/.test(line)) return { kind: 'bullet', text: line.slice(2) };
  if (/^>\s/.test(line)) return { kind: 'quote', text: line.slice(2), inline: true };
  if (line.trim() === '') return { kind: 'gap' };
  return null;
};

const previewLine: LineRule = (line, blocksSoFar) => {
  if (line.startsWith('## ')) return { kind: 'subheading', text: line.slice(3), inline: true };
  if (line.startsWith('# ')) return { kind: 'heading', text: line.slice(2), inline: true };
  if (line.startsWith('- ') || line.startsWith('* ')) return { kind: 'bullet', text: line.slice(2) };
  if (line.startsWith('> ')) return { kind: 'quote', text: line.slice(2), inline: true };
  if (line === '') return blocksSoFar > 0 ? { kind: 'gap' } : { kind: 'skip' };
  return null;
};

function noteBlocks(text: string, rule: LineRule): NoteBlock[] {
  const blocks: NoteBlock[] = [];
  let list: string[] | null = null;
  for (const line of text.split('\n')) {
    const block = rule(line, blocks.length + (list ? 1 : 0)) ?? { kind: 'paragraph', text: line, inline: true };
    if (block.kind === 'bullet') {
      if (!list) list = [];
      list.push(block.text);
      continue;
    }
    if (list) {
      blocks.push({ kind: 'list', items: list });
      list = null;
    }
    if (block.kind !== 'skip') blocks.push(block);
  }
  if (list) blocks.push({ kind: 'list', items: list });
  return blocks;
}

export const detailBlocks = (text: string) => noteBlocks(text, detailLine);
export const previewBlocks = (text: string) => noteBlocks(text, previewLine);

function renderBlocks(blocks: NoteBlock[]): ReactNode {
  return blocks.map((block, i) => {
    if (block.kind === 'gap') return <div key={i} className="h-2" />;
    if (block.kind === 'list') {
      return (
        <ul key={i} className="list-disc pl-5">
          {block.items.map((item, j) => (
            <li key={j}>{renderInlineMarkup(item)}</li>
          ))}
        </ul>
      );
    }
    const content = block.inline ? renderInlineMarkup(block.text) : block.text;
    switch (block.kind) {
      case 'h1':
        return <h1 key={i} className="text-base font-bold">{content}</h1>;
      case 'h2':
        return <h2 key={i} className="text-sm font-bold">{content}</h2>;
      case 'heading':
        return <p key={i} className="font-bold">{content}</p>;
      case 'subheading':
        return <p key={i} className="font-semibold">{content}</p>;
      case 'quote':
        return (
          <blockquote key={i} className="border-l-2 border-[#6e738d] pl-2 text-[#a5adcb] italic">
            {content}
          </blockquote>
        );
      default:
        return <p key={i}>{content}</p>;
    }
  });
}

export function NoteText({ text }: { text: string }) {
  return <div className="flex flex-col gap-1 text-[13px] break-words whitespace-pre-wrap text-[#cad3f5]">{renderBlocks(detailBlocks(text))}</div>;
}

export function NotePreview({ text }: { text: string }) {
  return <div className="flex flex-col gap-0.5 text-[12px] break-words text-[#b8c0e0]">{renderBlocks(previewBlocks(text))}</div>;
}
