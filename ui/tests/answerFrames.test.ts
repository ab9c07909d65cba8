import { describe, expect, it } from 'vitest';
import { readFramedArray } from '../src/core/answerFrames.js';

// The body as the network might hand it over: cut every `size` bytes, wherever that falls.
// `open` keeps the stream from ever ending after its last byte, as a browser holding the end back.
function streamOf(text: string, size: number, open = false): ReadableStream<Uint8Array> {
  const bytes = new TextEncoder().encode(text);
  let at = 0;
  return new ReadableStream({
    pull(controller) {
      if (at >= bytes.length) return open ? new Promise<void>(() => {}) : controller.close();
      controller.enqueue(bytes.slice(at, at + size));
      at += size;
    },
  });
}

const byteLength = (text: string) => new TextEncoder().encode(text).length;

const CASES: Array<{ name: string; framed: string; value: unknown[] }> = [
  { name: 'one piece', framed: '[1,2,3]', value: [1, 2, 3] },
  { name: 'empty array', framed: '[]', value: [] },
  { name: 'pieces joined in order', framed: '[1,2]\n[3]\n[4,5]', value: [1, 2, 3, 4, 5] },
  {
    name: 'strings holding brackets, commas and escapes',
    framed: '["a},{b","c]\\n[d"]\n[{"t":"\\"}]","u":[1,[2]]}]\n["\\\\",null]',
    value: ['a},{b', 'c]\n[d', { t: '"}]', u: [1, [2]] }, '\\', null],
  },
  { name: 'multi-byte text cut anywhere', framed: '["ñandú €"]\n["𝄞 clave"]', value: ['ñandú €', '𝄞 clave'] },
  { name: 'nested arrays stay nested', framed: '[[1,2]]\n[[3]]', value: [[1, 2], [3]] },
  { name: 'a closing line break', framed: '[1]\n[2]\n', value: [1, 2] },
];

describe('framed answers', () => {
  for (const c of CASES) {
    it.each([1, 2, 5, 1 << 16])(`${c.name}, delivered %i bytes at a time`, async (size) => {
      await expect(readFramedArray(streamOf(c.framed, size))).resolves.toEqual(c.value);
    });
  }

  for (const c of CASES) {
    it.each([1, 5, 1 << 16])(`${c.name}: complete at its byte count though the stream stays open, %i bytes at a time`, async (size) => {
      await expect(readFramedArray(streamOf(c.framed, size, true), byteLength(c.framed))).resolves.toEqual(c.value);
    });
  }

  it('ends with the stream when fewer bytes come than announced', async () => {
    const framed = '[1,2]\n[3]\n[4]';
    await expect(readFramedArray(streamOf(framed, 4), byteLength(framed) + 10)).resolves.toEqual([1, 2, 3, 4]);
  });

  it('answers once the pieces read hold the elements wanted, and cancels the rest of the body', async () => {
    let cancelled = false;
    const pieces = ['[1,2]\n', '[3]\n', '[4]\n'];
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        const piece = pieces.shift();
        // Past the pieces wanted the body would never end.
        if (piece === undefined || piece === '[4]\n') return new Promise<void>(() => {});
        controller.enqueue(new TextEncoder().encode(piece));
      },
      cancel() {
        cancelled = true;
      },
    });
    await expect(readFramedArray(stream, null, 3)).resolves.toEqual([1, 2, 3]);
    expect(cancelled).toBe(true);
  });

  it('refuses a piece that is not an array or not JSON', async () => {
    await expect(readFramedArray(streamOf('[1]\n{"a":1}', 3))).rejects.toThrow(SyntaxError);
    await expect(readFramedArray(streamOf('[1]\n[2', 3))).rejects.toThrow(SyntaxError);
  });
});
