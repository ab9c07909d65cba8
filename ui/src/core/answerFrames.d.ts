export declare const FRAMES_TYPE: string;
/** The array a framed answer carries, parsed piece by piece as the stream delivers it. */
export declare function readFramedArray(stream: ReadableStream<Uint8Array>): Promise<unknown[]>;
