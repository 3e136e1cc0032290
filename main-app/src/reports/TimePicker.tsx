// Hour, minute and AM/PM of an "h:mm AM" time; each choice reports the whole time anew.
import * as Select from "@radix-ui/react-select";
import { ChevronDown } from "lucide-react";
import { pickerText, readPickerValue, type PickerParts } from "./session-edits";

const HOURS = Array.from({ length: 12 }, (_, i) => String(i + 1));
const MINUTES = Array.from({ length: 60 }, (_, i) => String(i).padStart(2, "0"));
const PERIODS = ["AM", "PM"];

function Part({ label, value, options, onChange, className = "" }: {
  label: string;
  value: string;
  options: string[];
  onChange: (value: string) => void;
  className?: string;
}) {
  return (
    <Select.Root value={value} onValueChange={onChange}>
      <Select.Trigger className="select-trigger picker-part" aria-label={label}>
        <Select.Value />
        <Select.Icon>
          <ChevronDown size={14} aria-hidden="true" />
        </Select.Icon>
      </Select.Trigger>
      <Select.Portal>
        <Select.Content className={`select-content ${className}`} position="popper" sideOffset={4}>
          <Select.Viewport>
            {options.map((o) => (
              <Select.Item key={o} value={o} className="select-item">
                <Select.ItemText>{o}</Select.ItemText>
              </Select.Item>
            ))}
          </Select.Viewport>
        </Select.Content>
      </Select.Portal>
    </Select.Root>
  );
}

export function TimePicker({ value, onChange, className = "", label = "Time" }: {
  value: string;
  onChange: (value: string) => void;
  className?: string;
  label?: string;
}) {
  const shown = readPickerValue(value);
  const choose = (change: Partial<PickerParts>) => onChange(pickerText({ ...shown, ...change }));
  return (
    <div className={`time-picker ${className}`} role="group" aria-label={label}>
      <Part label={`${label} hour`} value={String(shown.hour)} options={HOURS} onChange={(v) => choose({ hour: Number(v) })} />
      <Part label={`${label} minute`} value={String(shown.minute).padStart(2, "0")} options={MINUTES}
        onChange={(v) => choose({ minute: Number(v) })} className="minute-list" />
      <Part label={`${label} period`} value={shown.period} options={PERIODS}
        onChange={(v) => choose({ period: v as PickerParts["period"] })} />
    </div>
  );
}
