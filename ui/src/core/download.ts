/** The UTC calendar date as YYYY-MM-DD, the stamp in the names of downloaded files. */
export const utcDate = (now: Date = new Date()) => now.toISOString().slice(0, 10);

export const RELEASE_URL_MS = 1000;

/** Saves a blob through a temporary link; the object URL is released a moment after the click. */
export function downloadBlob(fileName: string, blob: Blob): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), RELEASE_URL_MS);
}

export function downloadText(fileName: string, text: string, type = 'text/plain;charset=utf-8'): void {
  downloadBlob(fileName, new Blob([text], { type }));
}
