/** "2026-12-17": the download names use the UTC date. */
export const utcDate = (now: Date = new Date()) => now.toISOString().slice(0, 10);

// Long enough for the web view to have read the blob when it starts the download.
export const BLOB_RELEASE_MS = 10_000;

/** Offers a text as a file: a temporary object address behind a temporary link, then released. */
export function downloadText(text: string, fileName: string, type: string): void {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement('a');
  link.href = url;
  link.download = fileName;
  link.style.display = 'none';
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), BLOB_RELEASE_MS);
}
