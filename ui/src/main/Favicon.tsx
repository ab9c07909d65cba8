import { useState } from 'react';
import { faviconUrl } from './entryDisplay';

/** The site's icon from the favicon service; hidden when it fails to load. */
export function Favicon({ url, size, className }: { url: string; size: number; className?: string }) {
  const [failed, setFailed] = useState(false);
  const src = faviconUrl(url, size);
  if (!src || failed) return null;
  return <img src={src} alt="" width={size} height={size} className={className} onError={() => setFailed(true)} />;
}
