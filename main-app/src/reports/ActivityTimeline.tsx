// The read-only timeline of a daily report: the bar of the working day and the list of sessions.
import {
  AlertTriangle, BookOpen, Clock, Code, Coffee, LayoutDashboard, Palette, TestTube, Users, Video,
  type LucideIcon,
} from "lucide-react";
import { memo, startTransition, useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { createPortal } from "react-dom";
import type { Session } from "../lib/activity";
import { formatDuration, formatTime12h } from "../lib/time";
import { Card } from "../ui";
import { hourCells, timelinePieces, tint, typeStyle, visibleRange, type Piece } from "./timeline";

const ICONS: Record<string, LucideIcon> = {
  development: Code, design: Palette, content_creation: Video, management: LayoutDashboard, meetings: Users,
  testing: TestTube, research: BookOpen, break: Coffee, distraction: AlertTriangle,
};
export const typeIcon = (type: string): LucideIcon => (Object.prototype.hasOwnProperty.call(ICONS, type) ? ICONS[type] : Code);

const blocksOf = (s: Session) => (s.time_blocks && s.time_blocks.length >= 2 ? s.time_blocks : null);
const span = (start: string, end: string) => `${formatTime12h(start)} - ${formatTime12h(end)}`;

export function TypeBadge({ color, children }: { color: string; children: ReactNode }) {
  return (
    <span className="type-badge" style={{ color, borderColor: color }}>
      {children}
    </span>
  );
}

// The card below a hovered piece lives in a portal: the bar clips its contents.
function HoverCard({ piece, color, anchor }: { piece: Piece; color: string; anchor: DOMRect }) {
  const { session, block } = piece;
  const blocks = blocksOf(session);
  return createPortal(
    <div
      className="timeline-hover"
      role="tooltip"
      style={{ left: anchor.left + anchor.width / 2 - 128 + window.scrollX, top: anchor.bottom + 8 + window.scrollY }}
    >
      <div className="timeline-hover-title">{session.title}</div>
      {block ? (
        <>
          <div className="muted small">{span(block.start_time, block.end_time)}</div>
          <TypeBadge color={color}>{formatDuration(block.duration_minutes)}</TypeBadge>
          {blocks && (
            <div className="muted small">{`Part of ${blocks.length} work periods (${formatDuration(session.duration_minutes)} total)`}</div>
          )}
        </>
      ) : (
        <>
          <div className="muted small">{span(session.start_time, session.end_time)}</div>
          <TypeBadge color={color}>{formatDuration(session.duration_minutes)}</TypeBadge>
        </>
      )}
    </div>,
    document.body,
  );
}

// One piece of the bar; memoised, so that hovering or editing one session redraws only its own pieces.
const BarPiece = memo(function BarPiece({ index, session, left, width, narrow, color, onHover, onPick }: {
  index: number;
  session: Session;
  left: number;
  width: number;
  narrow: boolean;
  color: string;
  onHover: (index: number, target: HTMLElement | null) => void;
  onPick: (session: Session) => void;
}) {
  const Icon = typeIcon(session.type);
  return (
    <button
      type="button"
      className="timeline-piece"
      aria-label={session.title}
      style={{ left: `${left}%`, width: `${width}%`, minWidth: narrow ? 8 : undefined, backgroundColor: color }}
      onMouseEnter={(e) => onHover(index, e.currentTarget)}
      onMouseLeave={() => onHover(index, null)}
      onClick={() => onPick(session)}
    >
      {!narrow && <Icon size={16} color="white" aria-hidden="true" />}
    </button>
  );
});

// The bar and its hour labels; `colorOf` picks the read-only or the palette colour, `onPick` acts on a click.
export function TimelineBar({ sessions, colorOf, onPick }: {
  sessions: readonly Session[];
  colorOf: (type: string) => string;
  onPick: (session: Session) => void;
}) {
  const range = visibleRange(sessions);
  const cells = hourCells(range);
  const pieces = timelinePieces(sessions, range);
  const [hovered, setHovered] = useState<{ index: number; rect: DOMRect } | null>(null);
  const pick = useRef(onPick);
  useEffect(() => {
    pick.current = onPick;
  });
  const onPiecePick = useCallback((session: Session) => pick.current(session), []);
  const onHover = useCallback((index: number, target: HTMLElement | null) => {
    if (target) setHovered({ index, rect: target.getBoundingClientRect() });
    else setHovered(null);
  }, []);
  return (
    <div className="timeline">
      <div className="timeline-hours" style={{ gridTemplateColumns: `repeat(${cells.length}, 1fr)` }}>
        {cells.map((text, i) => (
          <span key={i}>{text}</span>
        ))}
      </div>
      <div className="timeline-bar">
        {pieces.map((p, i) => (
          <BarPiece key={i} index={i} session={p.session} left={p.left} width={p.width} narrow={p.narrow}
            color={colorOf(p.session.type)} onHover={onHover} onPick={onPiecePick} />
        ))}
      </div>
      {hovered && pieces[hovered.index] && (
        <HoverCard piece={pieces[hovered.index]} color={colorOf(pieces[hovered.index].session.type)} anchor={hovered.rect} />
      )}
    </div>
  );
}

// One session's details as the list shows them; the editable timeline adds its button through `action`.
export function SessionDetails({ session, color, label, action }: {
  session: Session;
  color: string;
  label: string;
  action?: ReactNode;
}) {
  const blocks = blocksOf(session);
  return (
    <div className="session-details">
      <div className="session-line">
        <TypeBadge color={color}>{label}</TypeBadge>
        {blocks ? (
          <span className="muted small">{`${formatDuration(session.duration_minutes)} total`}</span>
        ) : (
          <span className="muted small">
            <span className="mono">{span(session.start_time, session.end_time)}</span>
            {` • ${formatDuration(session.duration_minutes)}`}
          </span>
        )}
        {action}
      </div>
      <div className="session-title">{session.title}</div>
      {blocks && (
        <ul className="session-blocks">
          {blocks.map((b, i) => (
            <li key={i} className="muted small">
              <Clock size={12} aria-hidden="true" />
              {`${span(b.start_time, b.end_time)} (${formatDuration(b.duration_minutes)})`}
            </li>
          ))}
        </ul>
      )}
      {session.description && <p className="muted small">{session.description}</p>}
      {session.apps && session.apps.length > 0 && (
        <div className="app-badges">
          {session.apps.map((app, i) => (
            <span key={i} className="app-badge">
              {app}
            </span>
          ))}
        </div>
      )}
      {session.key_activities && session.key_activities.length > 0 && (
        <ul className="key-activities">
          {session.key_activities.map((a, i) => (
            <li key={i}>{a}</li>
          ))}
        </ul>
      )}
    </div>
  );
}

export function SessionTile({ type, color, last }: { type: string; color: string; last: boolean }) {
  const Icon = typeIcon(type);
  return (
    <div className="session-rail">
      <span className="session-tile" style={{ backgroundColor: tint(color) }}>
        <Icon size={20} color={color} aria-hidden="true" />
      </span>
      {!last && <span className="session-joint" aria-hidden="true" />}
    </div>
  );
}

// A heavy day lists hundreds of sessions. The first rows paint with the report; the rest follow a
// step at a time after each paint, each step a background render, so no frame waits for the whole list.
const FIRST_ROWS = 10;
const ROWS_PER_STEP = 25;

function useListedCount(total: number): number {
  const [count, setCount] = useState(FIRST_ROWS);
  useEffect(() => {
    if (count >= total) return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => startTransition(() => setCount((n) => n + ROWS_PER_STEP)), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [count, total]);
  return Math.min(count, total);
}

export function ActivityTimeline({ sessions }: { sessions: readonly Session[] }) {
  const rows = useRef(new Map<number, HTMLLIElement>());
  const colorOf = (type: string) => typeStyle(type).color;
  const count = useListedCount(sessions.length);
  const listed = count === sessions.length ? sessions : sessions.slice(0, count);
  return (
    <Card title="Timeline View" description="Visual breakdown of your workday activities" className="timeline-card">
      <TimelineBar
        sessions={sessions}
        colorOf={colorOf}
        onPick={(s) => rows.current.get(s.id)?.scrollIntoView({ behavior: "smooth", block: "center" })}
      />
      <ol className="session-list">
        {listed.map((s, i) => {
          const { color, label } = typeStyle(s.type);
          return (
            <li
              key={`${s.id}-${i}`}
              className="session-row"
              ref={(node) => {
                if (node) rows.current.set(s.id, node);
                else rows.current.delete(s.id);
              }}
            >
              <SessionTile type={s.type} color={color} last={i === sessions.length - 1} />
              <SessionDetails session={s} color={color} label={label} />
            </li>
          );
        })}
      </ol>
    </Card>
  );
}
