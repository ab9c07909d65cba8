import { forwardRef, type InputHTMLAttributes, type ReactNode } from 'react';

export function AuthPage({ width = '20rem', children }: { width?: string; children: ReactNode }) {
  return (
    <div className="flex min-h-full items-center justify-center bg-[#24273a] p-6">
      <div className="flex flex-col gap-4" style={{ width }}>
        {children}
      </div>
    </div>
  );
}

export function AuthHead({ icon, title, subtitle }: { icon: ReactNode; title: ReactNode; subtitle?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-1 text-center">
      <div className="text-5xl leading-none">{icon}</div>
      <h1 className="mt-2 text-xl font-semibold text-[#cad3f5]">{title}</h1>
      {subtitle != null && <p className="text-sm text-[#6e738d]">{subtitle}</p>}
    </div>
  );
}

export function Card({ children, className = '' }: { children: ReactNode; className?: string }) {
  return <div className={`rounded-[14px] border border-[#363a4f] bg-[#1e2030] p-5 ${className}`}>{children}</div>;
}

export function EmailRow({ email }: { email: string }) {
  return (
    <div className="mb-3 flex items-center gap-2 rounded-[10px] bg-[#24273a] px-3 py-2 text-sm text-[#b8c0e0]">
      <span>✉</span>
      <span className="truncate">{email}</span>
    </div>
  );
}

export function Field({ label, children }: { label: ReactNode; children: ReactNode }) {
  return (
    <label className="flex flex-col gap-1 text-xs text-[#a5adcb]">
      {label}
      {children}
    </label>
  );
}

export function inputClass(invalid: boolean, extra = '') {
  return [
    'w-full rounded-[10px] border bg-[#24273a] px-3 py-2 text-sm text-[#cad3f5] outline-none transition-colors',
    'placeholder:text-[#6e738d] focus:border-[#c6a0f6]',
    invalid ? 'border-[#ed8796]' : 'border-[#363a4f]',
    extra,
  ].join(' ');
}

type TextInputProps = InputHTMLAttributes<HTMLInputElement> & { invalid?: boolean };

export const TextInput = forwardRef<HTMLInputElement, TextInputProps>(function TextInput(
  { invalid = false, className = '', ...rest },
  ref,
) {
  return <input ref={ref} className={inputClass(invalid, className)} {...rest} />;
});

type PasswordInputProps = Omit<TextInputProps, 'type'> & {
  shown: boolean;
  onToggle: () => void;
  showLabel: string;
  hideLabel: string;
};

export const PasswordInput = forwardRef<HTMLInputElement, PasswordInputProps>(function PasswordInput(
  { shown, onToggle, showLabel, hideLabel, invalid = false, ...rest },
  ref,
) {
  return (
    <div className="relative">
      <input ref={ref} type={shown ? 'text' : 'password'} className={inputClass(invalid, 'pr-16')} {...rest} />
      <button
        type="button"
        tabIndex={-1}
        onClick={onToggle}
        className="absolute top-1/2 right-2 -translate-y-1/2 cursor-pointer rounded px-1.5 py-0.5 text-xs text-[#8087a2] hover:text-[#b8c0e0]"
      >
        {shown ? hideLabel : showLabel}
      </button>
    </div>
  );
});

export function PrimaryButton({
  children,
  disabled,
  type = 'submit',
  onClick,
  className = '',
}: {
  children: ReactNode;
  disabled?: boolean;
  type?: 'submit' | 'button';
  onClick?: () => void;
  className?: string;
}) {
  return (
    <button
      type={type}
      disabled={disabled}
      onClick={onClick}
      className={[
        'w-full rounded-[10px] px-4 py-2.5 text-sm font-semibold transition-all',
        'bg-[#c6a0f6] text-[#24273a] hover:bg-[#b7bdf8] active:scale-[0.98] cursor-pointer',
        'disabled:cursor-not-allowed disabled:bg-[#363a4f] disabled:text-[#6e738d] disabled:active:scale-100',
        className,
      ].join(' ')}
    >
      {children}
    </button>
  );
}

export function LinkButton({
  children,
  onClick,
  disabled,
  className = '',
}: {
  children: ReactNode;
  onClick: () => void;
  disabled?: boolean;
  className?: string;
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      disabled={disabled}
      className={`cursor-pointer text-xs text-[#8087a2] hover:text-[#b8c0e0] disabled:cursor-not-allowed disabled:opacity-50 ${className}`}
    >
      {children}
    </button>
  );
}

export function ErrorText({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p role="alert" className="text-xs text-[#ed8796]">
      {text}
    </p>
  );
}
