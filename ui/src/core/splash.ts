export const SPLASH_FALLBACK_MS = 3000;
const SPLASH_FADE_MS = 220;

export function hideSplash() {
  const splash = document.getElementById('splash');
  if (!splash || splash.classList.contains('hide')) return;
  splash.classList.add('hide');
  setTimeout(() => splash.remove(), SPLASH_FADE_MS);
}
