import type { CSSProperties } from 'react';

// The access-log and automatic-backup dialogs are drawn with style records of their own.
export const MUTED = '#6e6a86';
export const SUBTLE = '#a5adcb';

export const backdrop: CSSProperties = {
  position: 'fixed',
  inset: 0,
  background: 'rgba(0, 0, 0, 0.55)',
  zIndex: 1000,
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'center',
};

export const box = (width: number, extra: CSSProperties = {}): CSSProperties => ({
  background: '#1e2030',
  border: '1px solid #363a4f',
  borderRadius: 12,
  width,
  color: '#cad3f5',
  fontSize: 13,
  display: 'flex',
  flexDirection: 'column',
  ...extra,
});

export const head: CSSProperties = {
  display: 'flex',
  alignItems: 'center',
  justifyContent: 'space-between',
  gap: 8,
  padding: '16px 20px',
  borderBottom: '1px solid #363a4f',
};

const button: CSSProperties = { border: 'none', borderRadius: 6, padding: '6px 12px', fontSize: 12, cursor: 'pointer' };
export const primaryButton: CSSProperties = { ...button, background: '#8aadf4', color: '#1e2030', fontWeight: 600 };
export const secondaryButton: CSSProperties = { ...button, background: '#363a4f', color: '#cad3f5' };
export const closeButton: CSSProperties = { background: 'none', border: 'none', color: MUTED, cursor: 'pointer', fontSize: 14 };

export const messageBox = (error: boolean): CSSProperties => ({
  borderRadius: 6,
  padding: '8px 10px',
  fontSize: 12,
  background: error ? 'rgba(237, 135, 150, 0.13)' : 'rgba(166, 218, 149, 0.13)',
  color: error ? '#ed8796' : '#a6da95',
});

/** Only a click on the backdrop itself closes: not one that started inside the box. */
export const closeOnBackdrop = (onClose: () => void) => (e: { target: unknown; currentTarget: unknown }) => {
  if (e.target === e.currentTarget) onClose();
};
