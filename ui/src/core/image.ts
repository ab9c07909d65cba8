export interface ResizedImage {
  bytes: number[];
  mime: string;
  fileName: string;
}

/** Centre-crops an image to a square and encodes it as JPEG for the avatar upload. */
export async function resizeImageToSquare(file: Blob, size = 256, quality = 0.85): Promise<ResizedImage> {
  const bitmap = await createImageBitmap(file);
  const side = Math.min(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('Canvas 2D no disponible');
  ctx.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, size, size);
  bitmap.close?.();
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
  if (!blob) throw new Error('Error generando JPEG');
  return { bytes: Array.from(new Uint8Array(await blob.arrayBuffer())), mime: 'image/jpeg', fileName: 'avatar.jpg' };
}
