// The five account pages: sign-in, registration, e-mail verification, forgotten password, reset.
import { ArrowLeft, Check, Mail } from "lucide-react";
import { useEffect, useState, type FormEvent } from "react";
import { Link, Navigate, useLocation, useNavigate } from "react-router";
import { captureException } from "@vexamora/page-kit";
import { authApi, getDeviceId } from "../lib/api";
import { storeTokens } from "../lib/auth";
import { errorMessageProp, usage } from "../lib/analytics";
import { Button, Spinner } from "../ui";
import { AuthCard, CodeInput, Field, FieldsThenControls, PasswordInput, RevealButton, SAMPLE_EMAIL } from "./parts";

// The failure's own message, or the page's fixed text (store failures are plain strings).
function shownMessage(failure: unknown, fallback: string): string {
  return failure instanceof Error && failure.message ? failure.message : fallback;
}

// A fresh load at "/": the new page starts with the stored session.
const loadHome = () => window.location.replace("/");

function useNavEmail(): string | undefined {
  const state = useLocation().state as { email?: unknown } | null;
  return typeof state?.email === "string" && state.email !== "" ? state.email : undefined;
}

function BackToSignIn({ arrow = false }: { arrow?: boolean }) {
  return (
    <Link to="/login" className="link back-link">
      {arrow && <ArrowLeft size={14} aria-hidden="true" />}
      Back to sign in
    </Link>
  );
}

export function LoginPage() {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setError("");
    setBusy(true);
    usage("desktop_login_submitted", { email });
    try {
      const reply = await authApi.login(email, password, getDeviceId(), navigator.userAgent);
      await storeTokens(reply.access_token, reply.refresh_token, reply.user_id ?? "");
      usage("desktop_login_succeeded", { email });
      loadHome();
    } catch (failure) {
      captureException(failure);
      usage("desktop_login_failed", { email, error_message: errorMessageProp(failure) });
      setError(shownMessage(failure, "Login failed"));
    }
    setBusy(false);
  }

  return (
    <AuthCard
      title="Welcome back"
      description="Sign in to your Vexamora account"
      error={error}
      onSubmit={submit}
      footer={
        <p className="muted">
          Don't have an account? <Link to="/register" className="link">Create one</Link>
        </p>
      }
    >
      <Field label="Email" id="email">
        <input id="email" type="email" placeholder={SAMPLE_EMAIL} required autoFocus value={email} onChange={(e) => setEmail(e.target.value)} />
      </Field>
      <FieldsThenControls
        beside={<Link to="/forgot-password" className="link small">Forgot password?</Link>}
        inside={<RevealButton shown={shown} toggle={() => setShown(!shown)} />}
      >
        <Field label="Password" id="password">
          <PasswordInput id="password" placeholder="Enter your password" required value={password} shown={shown} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        <Button type="submit" className="wide" disabled={busy}>
          {busy && <Spinner />}
          Sign in
        </Button>
      </FieldsThenControls>
    </AuthCard>
  );
}

// Differing passwords first, then the length; answers the failing check or null.
function passwordProblem(password: string, confirmation: string): "password_mismatch" | "password_too_short" | null {
  if (password !== confirmation) return "password_mismatch";
  if (password.length < 8) return "password_too_short";
  return null;
}

const PROBLEM_TEXT = {
  password_mismatch: "Passwords do not match",
  password_too_short: "Password must be at least 8 characters",
};

export function RegisterPage() {
  const navigate = useNavigate();
  const [form, setForm] = useState({ first: "", last: "", email: "", password: "", confirm: "" });
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const set = (key: keyof typeof form) => (e: { target: { value: string } }) => setForm({ ...form, [key]: e.target.value });

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setError("");
    const problem = passwordProblem(form.password, form.confirm);
    if (problem) {
      usage("desktop_registration_validation_failed", { reason: problem });
      setError(PROBLEM_TEXT[problem]);
      return;
    }
    usage("desktop_registration_submitted", { email: form.email });
    setBusy(true);
    try {
      await authApi.register(form.email, form.password, form.first, form.last);
      usage("desktop_registration_succeeded", { email: form.email });
      navigate("/verify-email", { replace: true, state: { email: form.email } });
    } catch (failure) {
      captureException(failure);
      usage("desktop_registration_failed", { email: form.email, error_message: errorMessageProp(failure) });
      setError(shownMessage(failure, "Registration failed"));
    }
    setBusy(false);
  }

  return (
    <AuthCard
      title="Create your account"
      description="Get started with Vexamora"
      error={error}
      onSubmit={submit}
      footer={
        <p className="muted">
          Already have an account? <Link to="/login" className="link">Sign in</Link>
        </p>
      }
    >
      <div className="field-row">
        <Field label="First name" id="first-name">
          <input id="first-name" placeholder="John" required autoFocus value={form.first} onChange={set("first")} />
        </Field>
        <Field label="Last name" id="last-name">
          <input id="last-name" placeholder="Doe" required value={form.last} onChange={set("last")} />
        </Field>
      </div>
      <Field label="Email" id="email">
        <input id="email" type="email" placeholder={SAMPLE_EMAIL} required value={form.email} onChange={set("email")} />
      </Field>
      <FieldsThenControls inside={<RevealButton shown={shown} toggle={() => setShown(!shown)} />}>
        <Field label="Password" id="password">
          <PasswordInput id="password" placeholder="At least 8 characters" required minLength={8} shown={shown} value={form.password} onChange={set("password")} />
        </Field>
        <Field label="Confirm password" id="confirm-password">
          <PasswordInput id="confirm-password" placeholder="Re-enter your password" required minLength={8} shown={shown} value={form.confirm} onChange={set("confirm")} />
        </Field>
      </FieldsThenControls>
      <Button type="submit" className="wide" disabled={busy}>
        {busy && <Spinner />}
        Create account
      </Button>
    </AuthCard>
  );
}

export function VerifyEmailPage() {
  const email = useNavEmail();
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const [resending, setResending] = useState(false);
  const [coolDown, setCoolDown] = useState(0);
  const [error, setError] = useState("");

  useEffect(() => {
    if (coolDown <= 0) return;
    const timer = setTimeout(() => setCoolDown(coolDown - 1), 1000);
    return () => clearTimeout(timer);
  }, [coolDown]);

  if (!email) return <Navigate to="/register" replace />;

  async function verify(value: string) {
    setError("");
    setBusy(true);
    try {
      const reply = await authApi.verifyEmail(email!, value);
      await storeTokens(reply.access_token, reply.refresh_token, reply.user_id ?? "");
      loadHome();
    } catch (failure) {
      captureException(failure);
      setError(shownMessage(failure, "Verification failed"));
      setCode("");
    }
    setBusy(false);
  }

  async function resend() {
    setResending(true);
    setError("");
    try {
      await authApi.resendVerification(email!);
      setCoolDown(60);
    } catch (failure) {
      captureException(failure);
      setError(shownMessage(failure, "Failed to resend code"));
    }
    setResending(false);
  }

  return (
    <AuthCard
      title={
        <>
          <span className="badge-round"><Mail size={24} aria-hidden="true" /></span>
          Check your email
        </>
      }
      description={<>We sent a 6-digit code to <strong>{email}</strong></>}
      error={error}
    >
      <CodeInput
        value={code}
        disabled={busy}
        onChange={(value) => {
          setCode(value);
          if (value.length === 6) void verify(value);
        }}
      />
      {busy && (
        <p className="muted busy-line"><Spinner /> Verifying...</p>
      )}
      <p className="muted center">
        Didn't receive a code?{" "}
        <button type="button" className="link-button" onClick={resend} disabled={resending || coolDown > 0}>
          {coolDown > 0 ? `Resend in ${coolDown}s` : "Resend code"}
        </button>
      </p>
      <p className="center"><BackToSignIn /></p>
    </AuthCard>
  );
}

export function ForgotPasswordPage() {
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [sent, setSent] = useState(false);
  const [error, setError] = useState("");

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setError("");
    setBusy(true);
    try {
      await authApi.forgotPassword(email);
      setSent(true);
    } catch (failure) {
      captureException(failure);
      setError(shownMessage(failure, "Request failed"));
    }
    setBusy(false);
  }

  if (sent) {
    return (
      <AuthCard
        title="Check your email"
        description={<>If an account exists with <strong>{email}</strong>, we've sent a reset code.</>}
        footer={<BackToSignIn arrow />}
      >
        <Button className="wide" onClick={() => navigate("/reset-password", { replace: true, state: { email } })}>
          Enter reset code
        </Button>
      </AuthCard>
    );
  }
  return (
    <AuthCard
      title="Forgot password?"
      description="Enter your email and we'll send you a code to reset your password."
      error={error}
      onSubmit={submit}
      footer={<BackToSignIn arrow />}
    >
      <Field label="Email" id="email">
        <input id="email" type="email" placeholder={SAMPLE_EMAIL} required autoFocus value={email} onChange={(e) => setEmail(e.target.value)} />
      </Field>
      <Button type="submit" className="wide" disabled={busy}>
        {busy && <Spinner />}
        Send reset code
      </Button>
    </AuthCard>
  );
}

export function ResetPasswordPage() {
  const navigate = useNavigate();
  const navEmail = useNavEmail();
  const [email, setEmail] = useState(navEmail ?? "");
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [error, setError] = useState("");

  async function submit(event: FormEvent<HTMLFormElement>) {
    event.preventDefault();
    setError("");
    const problem = passwordProblem(password, confirm);
    if (problem) {
      setError(PROBLEM_TEXT[problem]);
      return;
    }
    setBusy(true);
    try {
      await authApi.resetPassword(navEmail ?? email, code, password);
      setDone(true);
    } catch (failure) {
      captureException(failure);
      setError(shownMessage(failure, "Password reset failed"));
    }
    setBusy(false);
  }

  if (done) {
    return (
      <AuthCard
        title={
          <>
            <span className="badge-round badge-green"><Check size={24} aria-hidden="true" /></span>
            Password reset
          </>
        }
        description="Your password has been successfully reset. You can now sign in with your new password."
      >
        <Button className="wide" onClick={() => navigate("/login", { replace: true })}>Back to sign in</Button>
      </AuthCard>
    );
  }
  return (
    <AuthCard
      title="Reset password"
      description="Enter the code from your email and choose a new password."
      error={error}
      onSubmit={submit}
      footer={<BackToSignIn arrow />}
    >
      {!navEmail && (
        <Field label="Email" id="email">
          <input id="email" type="email" placeholder={SAMPLE_EMAIL} required value={email} onChange={(e) => setEmail(e.target.value)} />
        </Field>
      )}
      <Field label="Reset code" id="reset-code">
        <CodeInput id="reset-code" value={code} onChange={setCode} />
      </Field>
      <FieldsThenControls inside={<RevealButton shown={shown} toggle={() => setShown(!shown)} />}>
        <Field label="New password" id="new-password">
          <PasswordInput id="new-password" placeholder="At least 8 characters" required minLength={8} shown={shown} value={password} onChange={(e) => setPassword(e.target.value)} />
        </Field>
        <Field label="Confirm new password" id="confirm-password">
          <PasswordInput id="confirm-password" placeholder="Re-enter your password" required minLength={8} shown={shown} value={confirm} onChange={(e) => setConfirm(e.target.value)} />
        </Field>
      </FieldsThenControls>
      <Button type="submit" className="wide" disabled={busy || code.length < 6}>
        {busy && <Spinner />}
        Reset password
      </Button>
    </AuthCard>
  );
}
