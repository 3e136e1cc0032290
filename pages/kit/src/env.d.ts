interface ImportMetaEnv {
  readonly VITE_VEXAMORA_SERVICE_URL?: string;
  readonly VITE_VEXAMORA_REPORTING_DSN?: string;
  readonly VITE_VEXAMORA_ANALYTICS_KEY?: string;
  readonly VITE_VEXAMORA_ANALYTICS_HOST?: string;
  readonly DEV: boolean;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
