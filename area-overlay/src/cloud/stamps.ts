// Time stamps in upload file names, from the UTC ISO form of the time.

// 2026-03-01T09:05:07.123Z → 2026-03-01T09-05-07
export function uploadStamp(now: Date): string {
  return now.toISOString().replace(/[:.]/g, "-").slice(0, -5);
}

// 2026-03-01T09:05:07.123Z → 2026-03-01_09-05-07-123
export function extractionStamp(now: Date): string {
  return now.toISOString().replace(/[:.]/g, "-").replace("T", "_").replace("Z", "");
}
