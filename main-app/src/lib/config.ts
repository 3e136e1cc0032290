// Addresses the main window shows; fixed per build.
export const SUPPORT_EMAIL = "support@vexamora.com";
export const WEB_SITE = "https://vexamora.com";
export const WEB_SITE_DOMAIN = new URL(WEB_SITE).hostname;
