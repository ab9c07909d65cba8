import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './core/shortcuts';
import './style.css';
import { windowLabel } from './core/bridge';
import { App } from './App';
import { ErrorBoundary } from './ErrorBoundary';
import { QuickAccess } from './quick/QuickAccess';
import { hideSplash, SPLASH_FALLBACK_MS } from './core/splash';
import { lookUpSessionEarly } from './core/useVault';

setTimeout(hideSplash, SPLASH_FALLBACK_MS);
if (windowLabel() !== 'quickaccess') lookUpSessionEarly();
document.addEventListener('contextmenu', (e) => e.preventDefault());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>{windowLabel() === 'quickaccess' ? <QuickAccess /> : <App />}</ErrorBoundary>
  </StrictMode>,
);
