import { Component, type ReactNode } from 'react';
import { api } from './core/api';
import i18n from './core/shortcuts';

interface State {
  failure: Error | null;
}

/** Replaces the window's content when rendering fails; texts come from i18n directly. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { failure: null };

  static getDerivedStateFromError(failure: unknown): State {
    return { failure: failure instanceof Error ? failure : new Error(String(failure)) };
  }

  // The error screen, and the unlock screen its retry leads to, never stand over an open vault.
  componentDidCatch() {
    api.lock().catch(() => {});
  }

  render() {
    const { failure } = this.state;
    if (!failure) return this.props.children;
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3 bg-[#24273a] p-6 text-center">
        <p className="font-semibold text-[#ed8796]">{i18n.t('errorBoundary.message')}</p>
        <p className="max-w-md text-xs break-words whitespace-pre-wrap text-[#6e738d]">{failure.message}</p>
        <button
          type="button"
          onClick={() => this.setState({ failure: null })}
          className="cursor-pointer rounded-[10px] bg-[#c6a0f6] px-4 py-2 text-sm font-semibold text-[#24273a] hover:bg-[#b7bdf8]"
        >
          {i18n.t('errorBoundary.retry')}
        </button>
      </div>
    );
  }
}
