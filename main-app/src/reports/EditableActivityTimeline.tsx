// The timeline while a pending report is edited: the same bar and list, with an editor per session.
// Every change hands a whole new list up; nothing is validated before the report view saves it.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Select from "@radix-ui/react-select";
import * as Tooltip from "@radix-ui/react-tooltip";
import { ChevronDown, Clock, Pencil, Plus, Trash2, X } from "lucide-react";
import { memo, useCallback, useDeferredValue, useEffect, useLayoutEffect, useRef, useState } from "react";
import { SESSION_TYPES, type Session, type TimeBlock } from "../lib/activity";
import { formatDuration } from "../lib/time";
import { Button, Card } from "../ui";
import { SessionDetails, SessionTile, TimelineBar } from "./ActivityTimeline";
import {
  addWorkPeriod, changeBlockTime, changeSession, newSession, pickerValue, removeBlock, spanMinutes, withActivity, withApp,
  type SessionChange,
} from "./session-edits";
import { TimePicker } from "./TimePicker";
import { tint, typeStyle } from "./timeline";

const paletteOf = (type: string) => typeStyle(type).palette;

// Changes the session in the given row of the newest list. The type and time fields below are
// memoised and act through it, so that a keystroke in another field redraws none of their choices.
type Apply = (row: number, change: (session: Session) => Session) => void;

const TypeField = memo(function TypeField({ type, row, apply }: { type: string; row: number; apply: Apply }) {
  return (
    <label className="field">
      <span>Type</span>
      <Select.Root value={type} onValueChange={(next) => apply(row, (s) => changeSession(s, { type: next }))}>
        <Select.Trigger className="select-trigger" aria-label="Type">
          <Select.Value>{typeStyle(type).label}</Select.Value>
          <Select.Icon>
            <ChevronDown size={14} aria-hidden="true" />
          </Select.Icon>
        </Select.Trigger>
        <Select.Portal>
          <Select.Content className="select-content" position="popper" sideOffset={4}>
            <Select.Viewport>
              {SESSION_TYPES.map((t) => (
                <Select.Item key={t} value={t} className="select-item">
                  <Select.ItemText>{typeStyle(t).label}</Select.ItemText>
                </Select.Item>
              ))}
            </Select.Viewport>
          </Select.Content>
        </Select.Portal>
      </Select.Root>
    </label>
  );
});

const BlockLine = memo(function BlockLine({ block, index, row, apply }: { block: TimeBlock; index: number; row: number; apply: Apply }) {
  return (
    <div className="block-line">
      <Clock size={14} aria-hidden="true" />
      <span className="small">Start</span>
      <TimePicker label={`Period ${index + 1} start`} value={pickerValue(block.start_time)}
        onChange={(t) => apply(row, (s) => changeBlockTime(s, index, "start", t))} />
      <span className="small">End</span>
      <TimePicker label={`Period ${index + 1} end`} value={pickerValue(block.end_time)}
        onChange={(t) => apply(row, (s) => changeBlockTime(s, index, "end", t))} />
      <span className="muted small">{formatDuration(block.duration_minutes)}</span>
      <button type="button" className="icon-button" aria-label={`Remove work period ${index + 1}`}
        onClick={() => apply(row, (s) => removeBlock(s, index))}>
        <Trash2 size={14} aria-hidden="true" />
      </button>
    </div>
  );
});

const SpanTimes = memo(function SpanTimes({ start, end, row, apply }: { start: string; end: string; row: number; apply: Apply }) {
  const backwards = spanMinutes(start, end) === 0;
  return (
    <div className="field-row">
      <div className="field">
        <span>Start Time</span>
        <TimePicker label="Start Time" value={pickerValue(start)} onChange={(t) => apply(row, (s) => changeSession(s, { start_time: t }))} />
      </div>
      <div className="field">
        <span>End Time</span>
        <TimePicker label="End Time" value={pickerValue(end)} onChange={(t) => apply(row, (s) => changeSession(s, { end_time: t }))} />
        {backwards && <span className="destructive small">End time must be after start time</span>}
      </div>
    </div>
  );
});

function SessionEditor({ session, row, apply, update, typed, setTyped, onDone, onDelete }: {
  session: Session;
  row: number;
  apply: Apply;
  update: (next: Session) => void;
  typed: { app: string; activity: string };
  setTyped: (change: Partial<{ app: string; activity: string }>) => void;
  onDone: () => void;
  onDelete: () => void;
}) {
  const blocks = session.time_blocks && session.time_blocks.length >= 2 ? session.time_blocks : null;
  const change = (c: SessionChange) => update(changeSession(session, c));
  const addApp = () => {
    const apps = withApp(session.apps ?? [], typed.app);
    if (apps === null) return;
    update({ ...session, apps });
    setTyped({ app: "" });
  };
  const addActivity = () => {
    const list = withActivity(session.key_activities ?? [], typed.activity);
    if (list !== null) update({ ...session, key_activities: list });
    setTyped({ activity: "" });
  };
  return (
    <div className="session-editor" style={{ backgroundColor: tint(paletteOf(session.type)) }}>
      <div className="field-row">
        <TypeField type={session.type} row={row} apply={apply} />
        <label className="field">
          <span>Duration</span>
          <input readOnly value={formatDuration(session.duration_minutes)} />
        </label>
      </div>
      <label className="field">
        <span>Title</span>
        <input className="session-title-input" placeholder="Session title" value={session.title}
          onChange={(e) => change({ title: e.target.value })} />
      </label>
      {blocks ? (
        <div className="field">
          <span>{`Work periods (${blocks.length})`}</span>
          {blocks.map((b, i) => (
            <BlockLine key={i} block={b} index={i} row={row} apply={apply} />
          ))}
          <Button variant="outline" className="wide" onClick={() => update(addWorkPeriod(session))}>
            <Plus size={14} aria-hidden="true" /> Add work period
          </Button>
        </div>
      ) : (
        <>
          <SpanTimes start={session.start_time} end={session.end_time} row={row} apply={apply} />
          <Button variant="outline" className="wide" onClick={() => update(addWorkPeriod(session))}>
            <Plus size={14} aria-hidden="true" /> Add work period (split session)
          </Button>
        </>
      )}
      <label className="field">
        <span>Description</span>
        <textarea rows={2} placeholder="Session description" value={session.description ?? ""}
          onChange={(e) => change({ description: e.target.value })} />
      </label>
      <div className="field">
        <span>Apps</span>
        <div className="app-badges">
          {(session.apps ?? []).map((app, i) => (
            <span key={i} className="app-badge">
              {app}
              <button type="button" className="badge-x" aria-label={`Remove ${app}`}
                onClick={() => update({ ...session, apps: session.apps.filter((_, k) => k !== i) })}>
                <X size={10} aria-hidden="true" />
              </button>
            </span>
          ))}
        </div>
        <div className="add-line">
          <input placeholder="Add app" value={typed.app} onChange={(e) => setTyped({ app: e.target.value })}
            onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), addApp())} />
          <Button variant="outline" onClick={addApp}>Add</Button>
        </div>
      </div>
      <div className="field">
        <span>Key Activities</span>
        <ul className="key-activities">
          {(session.key_activities ?? []).map((a, i) => (
            <li key={i}>
              {a}{" "}
              <button type="button" className="link-button small"
                onClick={() => update({ ...session, key_activities: (session.key_activities ?? []).filter((_, k) => k !== i) })}>
                Remove
              </button>
            </li>
          ))}
        </ul>
        <div className="add-line">
          <input placeholder="Add activity" value={typed.activity} onChange={(e) => setTyped({ activity: e.target.value })}
            onKeyDown={(e) => e.key === "Enter" && (e.preventDefault(), addActivity())} />
          <Button variant="outline" onClick={addActivity}>Add</Button>
        </div>
      </div>
      <div className="dialog-footer">
        <Button variant="outline" onClick={onDone}>Done</Button>
        <Button variant="destructive" onClick={onDelete}>
          <Trash2 size={14} aria-hidden="true" /> Delete
        </Button>
      </div>
    </div>
  );
}

// A closed row; memoised, so that a keystroke in one session's editor redraws only that row.
const ClosedRow = memo(function ClosedRow({ session, last, register, onOpen }: {
  session: Session;
  last: boolean;
  register: (id: number, node: HTMLLIElement | null) => void;
  onOpen: (id: number) => void;
}) {
  const color = paletteOf(session.type);
  return (
    <li className="session-row" ref={(node) => register(session.id, node)}>
      <SessionTile type={session.type} color={color} last={last} />
      <SessionDetails session={session} color={color} label={typeStyle(session.type).label} action={
        <Tooltip.Root>
          <Tooltip.Trigger asChild>
            <Button variant="ghost" className="edit-session" onClick={() => onOpen(session.id)}>
              <Pencil size={14} aria-hidden="true" /> Edit
            </Button>
          </Tooltip.Trigger>
          <Tooltip.Portal>
            <Tooltip.Content className="tooltip" sideOffset={4}>
              Edit this session's details, time, apps, and activities
            </Tooltip.Content>
          </Tooltip.Portal>
        </Tooltip.Root>
      } />
    </li>
  );
});

const MemoBar = memo(TimelineBar);

export function EditableActivityTimeline({ sessions, onChange }: {
  sessions: readonly Session[];
  onChange: (next: Session[]) => void;
}) {
  const [openId, setOpenId] = useState<number | null>(null);
  const [deleteId, setDeleteId] = useState<number | null>(null);
  const [typed, setTypedAll] = useState<Record<number, { app: string; activity: string }>>({});
  const rows = useRef(new Map<number, HTMLLIElement>());
  const timers = useRef<number[]>([]);
  useEffect(() => () => timers.current.forEach((t) => clearTimeout(t)), []);
  const later = (ms: number, f: () => void) => timers.current.push(window.setTimeout(f, ms));

  const register = useCallback((id: number, node: HTMLLIElement | null) => {
    if (node) rows.current.set(id, node);
    else rows.current.delete(id);
  }, []);
  const pickRef = useRef<(s: Session) => void>(() => {});

  const replace = (index: number, next: Session) => onChange(sessions.map((s, i) => (i === index ? next : s)));
  const latest = useRef({ sessions, onChange });
  useLayoutEffect(() => {
    latest.current = { sessions, onChange };
  });
  const apply = useCallback<Apply>((row, change) => {
    const { sessions: now, onChange: hand } = latest.current;
    if (row < now.length) hand(now.map((s, i) => (i === row ? change(s) : s)));
  }, []);
  // The bar follows the edits in a background render, after the edited field has been repainted.
  const barSessions = useDeferredValue(sessions);
  const typedOf = (id: number) => typed[id] ?? { app: "", activity: "" };

  const onPick = useCallback((session: Session) => pickRef.current(session), []);
  pickRef.current = (session: Session) => {
    setOpenId(session.id);
    later(300, () => {
      const row = rows.current.get(session.id);
      if (row) window.scrollTo({ top: row.getBoundingClientRect().top + window.scrollY - (window.innerHeight / 2 - 200), behavior: "smooth" });
    });
  };

  const add = () => {
    const session = newSession(sessions);
    onChange([...sessions, session]);
    setOpenId(session.id);
    later(100, () => rows.current.get(session.id)?.scrollIntoView({ behavior: "smooth", block: "center" }));
    later(400, () => {
      const input = rows.current.get(session.id)?.querySelector<HTMLInputElement>(".session-title-input");
      input?.focus();
      input?.select();
    });
  };

  return (
    <Card
      title={
        <span className="title-with-action">
          <span className="grow">Timeline View</span>
          <Button variant="outline" onClick={add}>
            <Plus size={14} aria-hidden="true" /> Add Session
          </Button>
        </span>
      }
      description="Visual breakdown of your workday activities"
      className="timeline-card editable"
    >
      <MemoBar sessions={barSessions} colorOf={paletteOf} onPick={onPick} />
      <ol className="session-list">
        {sessions.map((s, i) =>
          openId === s.id ? (
            <li key={`${s.id}-${i}`} className="session-row" ref={(node) => register(s.id, node)}>
              <SessionTile type={s.type} color={paletteOf(s.type)} last={i === sessions.length - 1} />
              <SessionEditor
                session={s}
                row={i}
                apply={apply}
                update={(next) => replace(i, next)}
                typed={typedOf(s.id)}
                setTyped={(change) => setTypedAll((all) => ({ ...all, [s.id]: { ...typedOf(s.id), ...change } }))}
                onDone={() => setOpenId(null)}
                onDelete={() => setDeleteId(s.id)}
              />
            </li>
          ) : (
            <ClosedRow key={`${s.id}-${i}`} session={s} last={i === sessions.length - 1} register={register} onOpen={setOpenId} />
          ),
        )}
      </ol>
      <AlertDialog.Root open={deleteId !== null} onOpenChange={(open) => !open && setDeleteId(null)}>
        <AlertDialog.Portal>
          <AlertDialog.Overlay className="dialog-overlay" />
          <AlertDialog.Content className="dialog">
            <AlertDialog.Title className="dialog-title">Delete Session</AlertDialog.Title>
            <AlertDialog.Description className="muted small">
              Are you sure you want to delete this session? This action cannot be undone.
            </AlertDialog.Description>
            <div className="dialog-footer">
              <AlertDialog.Cancel asChild>
                <Button variant="outline">Cancel</Button>
              </AlertDialog.Cancel>
              <AlertDialog.Action asChild>
                <Button variant="destructive" onClick={() => {
                  onChange(sessions.filter((s) => s.id !== deleteId));
                  if (openId === deleteId) setOpenId(null);
                  setDeleteId(null);
                }}>
                  Delete
                </Button>
              </AlertDialog.Action>
            </div>
          </AlertDialog.Content>
        </AlertDialog.Portal>
      </AlertDialog.Root>
    </Card>
  );
}
