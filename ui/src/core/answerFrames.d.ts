export declare const FRAMES_TYPE: string;
/**
 * The array a framed answer carries, parsed piece by piece as the stream delivers it; with
 * `byteCount` (the body's length as sent), answered at that many bytes without waiting for the end;
 * with `wanted`, answered (the stream cancelled) once the pieces read hold that many elements.
 */
export declare function readFramedArray(
  stream: ReadableStream<Uint8Array>,
  byteCount?: number | null,
  wanted?: number | null,
): Promise<unknown[]>;
