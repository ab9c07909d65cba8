import { StrictMode } from 'react';
import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import './core/shortcuts';
import './style.css';
import { windowLabel } from './core/bridge';
import { App } from './App';
import { ErrorBoundary } from './ErrorBoundary';
import { QuickAccess } from './quick/QuickAccess';
import { hideSplash, SPLASH_FALLBACK_MS } from './core/splash';
import { settleSessionEarly } from './core/useVault';

// The core answers the session question in a few milliseconds; a slower answer is left to the
// loading screen rather than holding back the first render.
const FIRST_SCREEN_WAIT_MS = 250;

setTimeout(hideSplash, SPLASH_FALLBACK_MS);
document.addEventListener('contextmenu', (e) => e.preventDefault());

async function start() {
  const quick = windowLabel() === 'quickaccess';
  if (!quick) await settleSessionEarly(FIRST_SCREEN_WAIT_MS);
  const root = createRoot(document.getElementById('root')!);
  // Rendered in one go, effects included, so the first paint already holds the first screen.
  flushSync(() =>
    root.render(
      <StrictMode>
        <ErrorBoundary>{quick ? <QuickAccess /> : <App />}</ErrorBoundary>
      </StrictMode>,
    ),
  );
}

void start();
