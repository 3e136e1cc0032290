// The report's two doughnut charts: time per category as the service sent it, and time per
// application computed from the shown sessions.
import * as Tooltip from "@radix-ui/react-tooltip";
import { ArcElement, Chart, DoughnutController, Tooltip as ChartTooltip, type TooltipItem } from "chart.js";
import { memo, useEffect, useRef } from "react";
import type { CategoryBreakdown, Session } from "../lib/activity";
import { formatDuration } from "../lib/time";
import { Card } from "../ui";
import { calculateAppUsage, hoursText, oneDecimal, percentOf } from "./usage";

Chart.register(DoughnutController, ArcElement, ChartTooltip);

export interface ChartItem {
  name: string;
  value: number;
  color: string;
  // The tooltip's body lines, given the item's percentage.
  body: (percent: string) => string[];
  // The legend row's tooltip lines.
  details: (percent: string) => string[];
}

const OPTIONS = {
  responsive: true,
  maintainAspectRatio: true,
  cutout: "65%",
  layout: { padding: 8 },
  animation: false as const,
  plugins: {
    legend: { display: false },
    tooltip: {
      backgroundColor: "#18181b",
      titleColor: "#fafafa",
      bodyColor: "#a1a1aa",
      borderColor: "#27272a",
      borderWidth: 1,
      cornerRadius: 10,
      padding: { top: 10, bottom: 10, left: 14, right: 14 },
      usePointStyle: true,
      boxWidth: 12,
      boxHeight: 12,
      boxPadding: 6,
      caretSize: 6,
      caretPadding: 8,
      titleFont: { size: 13, weight: 600 },
      bodyFont: { size: 12 },
      titleMarginBottom: 6,
    },
  },
};

const figuresOf = (items: readonly ChartItem[]) => JSON.stringify(items.map((i) => [i.name, i.value, i.color]));

// One chart instance per card, updated in place while the figures change and destroyed on unmount.
function Doughnut({ items, total }: { items: ChartItem[]; total: number }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const chart = useRef<Chart<"doughnut"> | null>(null);
  const itemsRef = useRef(items);
  itemsRef.current = items;

  // The figures the chart was last given: the chart starts with the first ones, drawn once.
  const drawn = useRef("");
  const signature = figuresOf(items);

  useEffect(() => {
    if (!canvas.current) return;
    const sum = () => itemsRef.current.reduce((s, i) => s + i.value, 0);
    const first = itemsRef.current;
    drawn.current = figuresOf(first);
    chart.current = new Chart(canvas.current, {
      type: "doughnut",
      data: {
        labels: first.map((i) => i.name),
        datasets: [{
          data: first.map((i) => i.value), backgroundColor: first.map((i) => i.color),
          borderColor: "#ffffff", borderWidth: 2, hoverOffset: 6, hoverBorderWidth: 3,
        }],
      },
      options: {
        ...OPTIONS,
        plugins: {
          ...OPTIONS.plugins,
          tooltip: {
            ...OPTIONS.plugins.tooltip,
            callbacks: {
              title: (ctx: TooltipItem<"doughnut">[]) => ctx[0]?.label ?? "",
              label: (ctx: TooltipItem<"doughnut">) => {
                const item = itemsRef.current[ctx.dataIndex];
                return item ? item.body(percentOf(item.value, sum())) : "";
              },
            },
          },
        },
      },
    });
    return () => {
      chart.current?.destroy();
      chart.current = null;
    };
  }, []);

  // Redrawn only when the figures change, not on every render of the view.
  useEffect(() => {
    const c = chart.current;
    if (!c || drawn.current === signature) return;
    drawn.current = signature;
    const items = itemsRef.current;
    c.data.labels = items.map((i) => i.name);
    const set = c.data.datasets[0];
    set.data = items.map((i) => i.value);
    set.backgroundColor = items.map((i) => i.color);
    c.update();
  }, [signature]);

  return (
    <div className="doughnut">
      <canvas ref={canvas} />
      <div className="doughnut-total" aria-hidden="true">
        <span className="doughnut-figure">{oneDecimal(total)}</span>
        <span className="muted small">hours</span>
      </div>
    </div>
  );
}

function Legend({ items, total }: { items: (ChartItem & { hours: number })[]; total: number }) {
  return (
    <ul className="plain-list chart-legend">
      {items.map((item, i) => {
        const percent = percentOf(item.value, total);
        return (
          <Tooltip.Root key={`${item.name}-${i}`}>
            <Tooltip.Trigger asChild>
              <li className="legend-row" tabIndex={0}>
                <span className="legend-swatch" style={{ backgroundColor: item.color }} aria-hidden="true" />
                <span className="grow legend-name">{item.name}</span>
                <span className="mono small">{hoursText(item.hours)}</span>
                <span className="legend-percent small">{`${percent}%`}</span>
              </li>
            </Tooltip.Trigger>
            <Tooltip.Portal>
              <Tooltip.Content className="tooltip" sideOffset={4}>
                {item.details(percent).map((line, k) => (
                  <div key={k} className={k === 0 ? "tooltip-title" : undefined}>
                    {line}
                  </div>
                ))}
              </Tooltip.Content>
            </Tooltip.Portal>
          </Tooltip.Root>
        );
      })}
    </ul>
  );
}

function DoughnutCard({ title, description, empty, items, hours }: {
  title: string;
  description: string;
  empty: string;
  items: (ChartItem & { hours: number })[];
  hours: number;
}) {
  return (
    <Card title={title} description={description} className="chart-card">
      {items.length === 0 ? (
        <p className="muted small center">{empty}</p>
      ) : (
        <>
          <Doughnut items={items} total={hours} />
          <Legend items={items} total={items.reduce((s, i) => s + i.value, 0)} />
        </>
      )}
    </Card>
  );
}

// Both charts are memoised: the view re-renders on every keystroke of an edit, their figures rarely change.
export const CategoryChart = memo(function CategoryChart({ data }: { data: readonly CategoryBreakdown[] }) {
  const items = data.map((c) => ({
    name: c.category,
    value: c.minutes,
    hours: c.minutes / 60,
    color: c.color,
    body: (p: string) => [` ${formatDuration(c.minutes)} | ${p}%`],
    details: (p: string) => [c.category, formatDuration(c.minutes), `${p}% of total time`],
  }));
  const minutes = data.reduce((s, c) => s + c.minutes, 0);
  return (
    <DoughnutCard title="Time Distribution" description="Breakdown by activity category" empty="No category data available"
      items={items} hours={minutes / 60} />
  );
});

const sessionsText = (n: number) => `${n} session${n === 1 ? "" : "s"}`;

export const AppUsageChart = memo(function AppUsageChart({ sessions }: { sessions: readonly Session[] }) {
  const usage = calculateAppUsage(sessions);
  const items = usage.map((u) => ({
    name: u.name,
    value: u.hours,
    hours: u.hours,
    color: u.color,
    body: (p: string) => [` ${formatDuration(u.hours * 60)} | ${p}%`, ` ${sessionsText(u.sessions)}`],
    details: (p: string) => [u.name, formatDuration(u.hours * 60), `${p}% of total time`, `Used in ${sessionsText(u.sessions)}`],
  }));
  return (
    <DoughnutCard title="App Usage" description="Time spent in applications (split equally when concurrent)"
      empty="No app usage data available" items={items} hours={usage.reduce((s, u) => s + u.hours, 0)} />
  );
});
