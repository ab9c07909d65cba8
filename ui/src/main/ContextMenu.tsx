import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';

export type ContextMenuItem =
  | { icon: string; label: string; onClick: () => void; danger?: boolean; disabled?: boolean }
  | 'separator';

export const MENU_WIDTH = 200;
export const MENU_ITEM_HEIGHT = 32;

/** Opens leftwards or upwards where the window edge would cut the menu. */
export function menuPosition(x: number, y: number, items: number, width: number, height: number) {
  const menuHeight = MENU_ITEM_HEIGHT * items;
  return {
    left: x + MENU_WIDTH > width ? x - MENU_WIDTH : x,
    top: y + menuHeight > height ? y - menuHeight : y,
  };
}

export function ContextMenu({ x, y, items, onClose }: { x: number; y: number; items: ContextMenuItem[]; onClose: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const press = (e: Event) => {
      if (!ref.current?.contains(e.target as Node)) onClose();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        onClose();
      }
    };
    document.addEventListener('mousedown', press, true);
    document.addEventListener('keydown', key, true);
    document.addEventListener('scroll', onClose, true);
    return () => {
      document.removeEventListener('mousedown', press, true);
      document.removeEventListener('keydown', key, true);
      document.removeEventListener('scroll', onClose, true);
    };
  }, [onClose]);
  const { left, top } = menuPosition(x, y, items.length, window.innerWidth, window.innerHeight);
  return createPortal(
    <div
      ref={ref}
      role="menu"
      onContextMenu={(e) => e.preventDefault()}
      className="fixed z-[1000] min-w-[180px] rounded-lg border border-[#363a4f] bg-[#1e2030] py-1 shadow-xl"
      style={{ left, top }}
    >
      {items.map((item, i) =>
        item === 'separator' ? (
          <div key={i} className="my-1 h-px bg-[#363a4f]" />
        ) : (
          <button
            key={i}
            type="button"
            role="menuitem"
            disabled={item.disabled}
            onClick={() => {
              onClose();
              item.onClick();
            }}
            className={`flex w-full items-center gap-2 px-3 py-1.5 text-left text-[13px] ${
              item.disabled ? 'cursor-default opacity-40' : 'cursor-pointer hover:bg-[#363a4f]'
            } ${item.danger ? 'text-[#ed8796]' : 'text-[#cad3f5]'}`}
          >
            <span>{item.icon}</span>
            <span>{item.label}</span>
          </button>
        ),
      )}
    </div>,
    document.body,
  );
}
