import { useEffect } from "react";
import { isRouteErrorResponse, useRouteError } from "react-router";
import { captureException } from "@vexamora/page-kit";

const reported = new WeakSet<object>();

// The error view of every route. Its links load the page afresh.
export function ErrorBoundary() {
  const error = useRouteError();
  useEffect(() => {
    if (error !== null && typeof error === "object") {
      if (reported.has(error)) return;
      reported.add(error);
    }
    captureException(error);
  }, [error]);

  if (isRouteErrorResponse(error) && error.status === 404) {
    return (
      <main className="error-page">
        <p className="error-code error-code-404">404</p>
        <h1>Page not found</h1>
        <p>Please check the URL in the address bar and try again.</p>
        <div className="error-links">
          <a className="error-link error-link-primary" href="/">Go back home</a>
          <a className="error-link error-link-plain" href="/login">Sign in</a>
        </div>
      </main>
    );
  }
  return (
    <main className="error-page">
      <p className="error-code error-code-failed">Error</p>
      <h1>Something went wrong</h1>
      <p>{error instanceof Error ? error.message : "An unexpected error occurred."}</p>
      <div className="error-links">
        <a className="error-link error-link-primary" href="/">Go back home</a>
      </div>
    </main>
  );
}
