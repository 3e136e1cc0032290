// The small building blocks every view of the main page shares.
import { Loader2 } from "lucide-react";
import type { ButtonHTMLAttributes, ReactNode } from "react";

type Variant = "primary" | "outline" | "secondary" | "destructive" | "ghost" | "link";

export function Button({ variant = "primary", className = "", ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: Variant }) {
  return <button type="button" className={`btn btn-${variant} ${className}`} {...rest} />;
}

export function Spinner({ size = 16 }: { size?: number }) {
  return <Loader2 className="spin" size={size} aria-hidden="true" />;
}

// Service text is always shown as text.
export function ErrorBox({ text }: { text: string }) {
  return text ? (
    <div className="error-box" role="alert">
      {text}
    </div>
  ) : null;
}

export function Card({ title, description, children, footer, className = "" }: {
  title?: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode;
  className?: string;
}) {
  return (
    <section className={`card ${className}`}>
      {(title || description) && (
        <header className="card-header">
          {title && <h2 className="card-title">{title}</h2>}
          {description && <p className="card-description">{description}</p>}
        </header>
      )}
      {children && <div className="card-body">{children}</div>}
      {footer && <footer className="card-footer">{footer}</footer>}
    </section>
  );
}

export function LoadingScreen({ message }: { message: string }) {
  return (
    <div className="center-screen" role="status">
      <Spinner size={32} />
      <p className="muted">{message}</p>
    </div>
  );
}

export function initials(first?: string | null, last?: string | null): string {
  return `${first ? [...first][0] : ""}${last ? [...last][0] : ""}`;
}
