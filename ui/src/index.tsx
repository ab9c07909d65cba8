import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './shortcuts';
import './style.css';
import { windowLabel } from './bridge';
import { App } from './App';
import { ErrorBoundary } from './ErrorBoundary';
import { QuickAccess } from './QuickAccess';
import { hideSplash, SPLASH_FALLBACK_MS } from './splash';

setTimeout(hideSplash, SPLASH_FALLBACK_MS);
document.addEventListener('contextmenu', (e) => e.preventDefault());

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ErrorBoundary>{windowLabel() === 'quickaccess' ? <QuickAccess /> : <App />}</ErrorBoundary>
  </StrictMode>,
);
