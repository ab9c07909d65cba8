// A framed answer is one large array sent as several smaller arrays, one a line. Each line is
// parsed as soon as it has arrived, so at the end of the transfer only the last piece is left.
// With the body's byte count known, the answer is complete at its last byte: the stream's own end
// can come much later (a browser under DevTools network tracking holds it back while it copies the body).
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

async function readFramedArray(stream, byteCount = null, wanted = null) {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  const out = [];
  let partial = [];
  let received = 0;
  const take = (bytes) => {
    if (bytes.length === 0) return;
    const piece = JSON.parse(decoder.decode(bytes));
    if (!Array.isArray(piece)) throw new SyntaxError('framed answer piece is not an array');
    for (let i = 0; i < piece.length; i += 1) out.push(piece[i]);
  };
  while (received !== byteCount) {
    if (wanted !== null && out.length >= wanted) {
      // The rows asked for are in: the rest of the body is not read.
      await reader.cancel();
      return out;
    }
    const { done, value } = await reader.read();
    if (done) break;
    received += value.length;
    let start = 0;
    for (let end = value.indexOf(10); end !== -1; end = value.indexOf(10, start)) {
      const line = value.subarray(start, end);
      take(partial.length ? joinBytes([...partial, line]) : line);
      partial = [];
      start = end + 1;
    }
    if (start < value.length) partial.push(value.subarray(start));
  }
  if (received === byteCount) reader.releaseLock();
  take(joinBytes(partial));
  return out;
}

export { FRAMES_TYPE, readFramedArray };
