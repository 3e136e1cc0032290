// Page log lines that also reach the program's log.
import { invoke } from "./bridge";
import { captureException } from "./reporting";

export type LogLevel = "debug" | "info" | "warn" | "error";

export async function logToTerminal(level: LogLevel | string, message: unknown): Promise<void> {
  if (level === "error") console.error(message);
  else if (level === "warn") console.warn(message);
  else console.log(message);
  const text = typeof message === "string" ? message : (JSON.stringify(message) ?? String(message));
  try {
    await invoke("log_to_terminal", { level, message: text });
  } catch (error) {
    captureException(error);
    console.error("Failed to log to terminal:", error);
  }
}
