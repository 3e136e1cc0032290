// Release notes of an update, read into items for the toast and the header popover.

export interface ReleaseNoteItem {
  title: string;
  detail: string;
}

const HEADING = /^what['’‘`]s new/i;
const BULLET = /^[-*•]\s+/;
// Greedy, so that of several readings the longest title wins.
const TITLED = /^([^:\-—]{2,40})\s*[:—–-]\s+(.+)$/;

export function parseReleaseNotes(notes: string | null | undefined): ReleaseNoteItem[] {
  const items: ReleaseNoteItem[] = [];
  for (const raw of (notes ?? "").split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || HEADING.test(line)) continue;
    const text = line.replace(BULLET, "");
    const m = TITLED.exec(text);
    items.push(m ? { title: m[1].trim(), detail: m[2].trim() } : { title: "", detail: text });
  }
  return items;
}

const TOAST_LIMIT = 180;

export function updateToastDescription(version: string, notes: string | null | undefined): string {
  const [first] = parseReleaseNotes(notes);
  if (!first) return `Version ${version} is ready. Go to Settings to install.`;
  const text = first.title ? `${first.title}: ${first.detail}` : first.detail;
  return text.length > TOAST_LIMIT ? `${text.slice(0, TOAST_LIMIT - 3).trimEnd()}…` : text;
}
