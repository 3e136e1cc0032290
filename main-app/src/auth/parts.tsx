import { OTPInput } from "input-otp";
import { Eye, EyeOff } from "lucide-react";
import type { FormEvent, InputHTMLAttributes, ReactNode } from "react";
import { ErrorBox } from "../ui";

export const SAMPLE_EMAIL = "you@example.com";

export function AuthCard({ title, description, error = "", children, footer, onSubmit }: {
  title: ReactNode;
  description: ReactNode;
  error?: string;
  children?: ReactNode;
  footer?: ReactNode;
  onSubmit?: (event: FormEvent<HTMLFormElement>) => void;
}) {
  const body = (
    <>
      <div className="card-body auth-body">
        <ErrorBox text={error} />
        {children}
      </div>
      {footer && <footer className="card-footer auth-footer">{footer}</footer>}
    </>
  );
  return (
    <main className="auth-screen">
      <section className="card auth-card">
        <header className="card-header auth-header">
          <h1 className="card-title">{title}</h1>
          <p className="card-description">{description}</p>
        </header>
        {onSubmit ? <form onSubmit={onSubmit}>{body}</form> : body}
      </section>
    </main>
  );
}

export function Field({ label, id, children }: { label: string; id: string; children: ReactNode }) {
  return (
    <div className="field">
      <div className="field-label-row">
        <label htmlFor={id}>{label}</label>
      </div>
      {children}
    </div>
  );
}

// A password field. Its show/hide button is a RevealButton placed through FieldsThenControls,
// so that Tab reaches it only after the fields.
export function PasswordInput({ shown, ...rest }: InputHTMLAttributes<HTMLInputElement> & { shown: boolean }) {
  return (
    <div className="password-input">
      <input {...rest} type={shown ? "text" : "password"} data-secret="true" />
    </div>
  );
}

// One button shows or hides every password field of a form together.
export function RevealButton({ shown, toggle }: { shown: boolean; toggle: () => void }) {
  return (
    <button type="button" className="reveal" onClick={toggle} aria-label={shown ? "Hide password" : "Show password"}>
      {shown ? <EyeOff size={16} /> : <Eye size={16} />}
    </button>
  );
}

// Draws `beside` at the right of the first child's label and `inside` at the right end of its
// input, while both follow all the children in the document, and so in the tab order: typing the
// e-mail, Tab, the password and Enter must not land on a link or a button drawn between them.
export function FieldsThenControls({ children, beside, inside }: { children: ReactNode; beside?: ReactNode; inside?: ReactNode }) {
  return (
    <div className="fields-then-controls">
      {children}
      {beside && <div className="over-label">{beside}</div>}
      {inside && <div className="over-input">{inside}</div>}
    </div>
  );
}

export function CodeInput({ id, value, onChange, disabled }: {
  id?: string;
  value: string;
  onChange: (value: string) => void;
  disabled?: boolean;
}) {
  return (
    <OTPInput
      id={id}
      maxLength={6}
      value={value}
      onChange={onChange}
      disabled={disabled}
      inputMode="numeric"
      autoComplete="one-time-code"
      containerClassName="code-input"
      render={({ slots }) => (
        <div className="code-slots">
          {slots.map((slot, i) => (
            <div key={i} className={`code-slot${slot.isActive ? " active" : ""}`}>
              {slot.char}
              {slot.hasFakeCaret && <span className="caret" />}
            </div>
          ))}
        </div>
      )}
    />
  );
}
