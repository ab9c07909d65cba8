// A framed answer is one large array sent as several smaller arrays, one a line. Each line is
// parsed as soon as it has arrived, so at the end of the transfer only the last piece is left.
const FRAMES_TYPE = 'application/x-tessarine-frames';

function joinBytes(parts) {
  let size = 0;
  for (const part of parts) size += part.length;
  const joined = new Uint8Array(size);
  let at = 0;
  for (const part of parts) {
    joined.set(part, at);
    at += part.length;
  }
  return joined;
}

async function readFramedArray(stream) {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  const out = [];
  let partial = [];
  const take = (bytes) => {
    if (bytes.length === 0) return;
    const piece = JSON.parse(decoder.decode(bytes));
    if (!Array.isArray(piece)) throw new SyntaxError('framed answer piece is not an array');
    for (let i = 0; i < piece.length; i += 1) out.push(piece[i]);
  };
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    let start = 0;
    for (let end = value.indexOf(10); end !== -1; end = value.indexOf(10, start)) {
      const line = value.subarray(start, end);
      take(partial.length ? joinBytes([...partial, line]) : line);
      partial = [];
      start = end + 1;
    }
    if (start < value.length) partial.push(value.subarray(start));
  }
  take(joinBytes(partial));
  return out;
}

export { FRAMES_TYPE, readFramedArray };
