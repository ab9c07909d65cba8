import { useState } from 'react';
import { faviconUrl } from './entryDisplay';

/** The site's icon from the favicon service; hidden when it fails to load. */
export function Favicon({ url, size, className }: { url: string; size: number; className?: string }) {
  // The detail pane keeps one icon across entries: a failure hides only the address that failed.
  const [failedSrc, setFailedSrc] = useState<string | null>(null);
  const src = faviconUrl(url, size);
  if (!src || src === failedSrc) return null;
  return <img src={src} alt="" width={size} height={size} className={className} onError={() => setFailedSrc(src)} />;
}
