import { Navigate, useLocation, type RouteObject } from "react-router";
import { App } from "./App";
import { AuthLayout } from "./auth/AuthLayout";
import { ForgotPasswordPage, LoginPage, RegisterPage, ResetPasswordPage, VerifyEmailPage } from "./auth/pages";
import { ErrorBoundary } from "./frame/ErrorBoundary";

const errorElement = <ErrorBoundary />;

// The program opens its window at the page's file name; the frame lives at "/".
function IndexFile() {
  const { search } = useLocation();
  return <Navigate to={{ pathname: "/", search }} replace />;
}

export const routes: RouteObject[] = [
  { path: "/", element: <AuthLayout />, errorElement, children: [{ index: true, element: <App /> }] },
  { path: "/index.html", element: <IndexFile />, errorElement },
  { path: "/login", element: <LoginPage />, errorElement },
  { path: "/register", element: <RegisterPage />, errorElement },
  { path: "/verify-email", element: <VerifyEmailPage />, errorElement },
  { path: "/forgot-password", element: <ForgotPasswordPage />, errorElement },
  { path: "/reset-password", element: <ResetPasswordPage />, errorElement },
];
