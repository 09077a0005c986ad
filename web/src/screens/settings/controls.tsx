// The settings panel's shared controls: titled cards, label rows, toggles, segmented choices,
// selects, sliders, text fields, inline errors, the confirmation dialog, collapsible sections
// and the auto-saving secret field. Labels are passed in the interface language.

import { useEffect, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import { text } from '../../i18n/locale';
import { notify } from '../../notices/store';
import { segmentColumns } from './panelLogic';
import { createSecretSaver, type SecretSaver } from './secretSaver';
import { apiKeySaveFailureText } from '../../errors/errorTexts';

export function Card({ title, children, id }: { title?: string; children: ReactNode; id?: string }) {
  return (
    <section className="st-card" {...(id === undefined ? {} : { id })}>
      {title !== undefined && <h3 className="st-card-title">{title}</h3>}
      {children}
    </section>
  );
}

/** A label and its control in one row; `htmlFor` ties the label to the control. */
export function Field({ label, htmlFor, children, note }: { label: string; htmlFor?: string; children: ReactNode; note?: ReactNode }) {
  return (
    <div className="st-field">
      <div className="st-field-row">
        {label === '' ? null : htmlFor === undefined ? (
          <span className="st-field-label">{label}</span>
        ) : (
          <label className="st-field-label" htmlFor={htmlFor}>
            {label}
          </label>
        )}
        <div className="st-field-control">{children}</div>
      </div>
      {note !== undefined && <p className="st-note">{note}</p>}
    </div>
  );
}

/** A switch; `name`, when given, is its accessible name in place of the shown label. */
export function Toggle({
  label,
  name,
  checked,
  onChange,
  disabled,
  note,
}: {
  label: string;
  name?: string;
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  note?: ReactNode;
}) {
  const id = useId();
  return (
    <Field label={label} htmlFor={id} {...(note === undefined ? {} : { note })}>
      <input
        id={id}
        type="checkbox"
        role="switch"
        className="st-toggle"
        aria-label={name}
        checked={checked}
        disabled={disabled === true}
        aria-checked={checked}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
    </Field>
  );
}

export interface Choice<T> {
  value: T;
  label: string;
  disabled?: boolean;
  title?: string;
}

/** A choice of few values as a radio group; arrow keys move between the options. */
/**
 * The grid columns a segmented choice needs in its field row (none while it fits in one row),
 * measured on its options laid out in one row and again whenever the row changes width.
 */
function useSegmentColumns(ref: React.RefObject<HTMLDivElement | null>, labels: string): number | null {
  const [columns, setColumns] = useState<number | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    const row = el?.closest('.st-field-row') ?? el?.parentElement ?? null;
    if (el === null || row === null) return;
    const measure = () => {
      const before = el.className;
      el.className = 'st-segmented is-measuring';
      const items = [...el.children] as HTMLElement[];
      const widths = items.map((item) => item.getBoundingClientRect().width);
      const style = getComputedStyle(el);
      const frame = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
      el.className = before;
      const total = widths.reduce((a, b) => a + b, 0) + frame;
      setColumns(segmentColumns(items.length, Math.ceil(Math.max(0, ...widths)), Math.ceil(total), row.clientWidth - frame));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(row);
    return () => observer.disconnect();
  }, [ref, labels]);
  return columns;
}

export function Segmented<T extends string | number>({
  label,
  value,
  options,
  onChange,
  note,
  hideLabel,
}: {
  label: string;
  value: T;
  options: readonly Choice<T>[];
  onChange: (next: T) => void;
  note?: ReactNode;
  hideLabel?: boolean;
}) {
  const name = useId();
  const group = useRef<HTMLDivElement>(null);
  const columns = useSegmentColumns(group, options.map((o) => o.label).join('\u0000'));
  const grid = columns === null ? '' : ' is-grid';
  return (
    <Field label={hideLabel === true ? '' : label} {...(note === undefined ? {} : { note })}>
      <div
        ref={group}
        className={`st-segmented${grid}`}
        role="radiogroup"
        aria-label={label}
        {...(columns === null ? {} : { style: { gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))` } })}
      >
        {options.map((o) => (
          <label key={String(o.value)} className={`st-segment${o.value === value ? ' is-on' : ''}`}>
            <input type="radio" name={name} checked={o.value === value} disabled={o.disabled === true} onChange={() => onChange(o.value)} />
            <span>{o.label}</span>
          </label>
        ))}
      </div>
    </Field>
  );
}

/** `name` is the accessible name where the visible label alone does not say which item it belongs to. */
export function Select({
  label,
  value,
  options,
  onChange,
  note,
  disabled,
  name,
}: {
  label: string;
  value: string;
  options: readonly Choice<string>[];
  onChange: (next: string) => void;
  note?: ReactNode;
  disabled?: boolean;
  name?: string;
}) {
  const id = useId();
  return (
    <Field label={label} htmlFor={id} {...(note === undefined ? {} : { note })}>
      <select
        id={id}
        {...(name === undefined ? {} : { 'aria-label': name })}
        className="st-select"
        value={value}
        disabled={disabled === true}
        onChange={(e) => onChange(e.currentTarget.value)}
      >
        {options.map((o) => (
          <option key={o.value} value={o.value} disabled={o.disabled === true} {...(o.title === undefined ? {} : { title: o.title })}>
            {o.label}
          </option>
        ))}
      </select>
    </Field>
  );
}

export function Slider({
  label,
  value,
  min,
  max,
  step,
  onChange,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step: number;
  onChange: (next: number) => void;
}) {
  const id = useId();
  return (
    <Field label={label} htmlFor={id}>
      <input
        id={id}
        type="range"
        className="st-slider"
        min={min}
        max={max}
        step={step}
        value={value}
        onChange={(e) => onChange(Number(e.currentTarget.value))}
      />
      <output htmlFor={id} className="st-slider-value">
        {value}
      </output>
    </Field>
  );
}

export function Text({ label, value, onChange, placeholder }: { label: string; value: string; onChange: (next: string) => void; placeholder?: string }) {
  const id = useId();
  return (
    <Field label={label} htmlFor={id}>
      <input
        id={id}
        type="text"
        className="st-input"
        value={value}
        {...(placeholder === undefined ? {} : { placeholder })}
        onChange={(e) => onChange(e.currentTarget.value)}
      />
    </Field>
  );
}

export function TextArea({
  label,
  value,
  onChange,
  footer,
  name,
}: {
  label: string;
  value: string;
  onChange: (next: string) => void;
  footer?: ReactNode;
  name?: string;
}) {
  const id = useId();
  return (
    <div className="st-field st-field-stack">
      <label className="st-field-label" htmlFor={id}>
        {label}
      </label>
      <textarea
        id={id}
        {...(name === undefined ? {} : { 'aria-label': name })}
        className="st-textarea"
        value={value}
        onChange={(e) => onChange(e.currentTarget.value)}
      />
      {footer}
    </div>
  );
}

export function InlineError({ children }: { children: ReactNode }) {
  return (
    <p className="st-inline-error" role="alert">
      {children}
    </p>
  );
}

/** A modal question: Escape or "Cancel" closes it, the confirming action runs `onConfirm`. */
export function Confirm({
  title,
  message,
  action,
  danger,
  busy,
  error,
  onConfirm,
  onCancel,
}: {
  title: string;
  message: string;
  action: string;
  danger?: boolean;
  busy?: boolean;
  error?: string | null;
  onConfirm: () => void;
  onCancel: () => void;
}) {
  const titleId = useId();
  const cancelRef = useRef<HTMLButtonElement>(null);
  useEffect(() => cancelRef.current?.focus(), []);
  return (
    <div
      className="st-scrim"
      onKeyDown={(e) => {
        if (e.key === 'Escape') {
          e.stopPropagation();
          onCancel();
        }
      }}
    >
      <div className="st-dialog" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h2 id={titleId} className="st-dialog-title">
          {title}
        </h2>
        <p className="st-dialog-body">{message}</p>
        {error != null && error !== '' && <InlineError>{error}</InlineError>}
        <div className="st-dialog-actions">
          <button ref={cancelRef} type="button" className="st-button" onClick={onCancel}>
            {text('cancel')}
          </button>
          <button
            type="button"
            className={`st-button ${danger === true ? 'is-danger' : 'is-primary'}`}
            disabled={busy === true}
            aria-busy={busy === true}
            onClick={onConfirm}
          >
            {action}
          </button>
        </div>
      </div>
    </div>
  );
}

/** A collapsible section; `defaultOpen` opens it at first. */
export function AdvancedCard({ title, defaultOpen, children, id }: { title: string; defaultOpen?: boolean; children: ReactNode; id?: string }) {
  return (
    <details className="st-advanced" open={defaultOpen === true} {...(id === undefined ? {} : { id })}>
      <summary className="st-advanced-title">{title}</summary>
      <div className="st-advanced-body">{children}</div>
    </details>
  );
}

/**
 * The field for secrets: never shows a stored key, saves the trimmed value 500 ms after the last
 * keystroke, on leaving the field and at once on paste; a successful save clears the field.
 */
export function AutoSaveSecret({
  label,
  stored,
  placeholder,
  save,
}: {
  label: string;
  stored: boolean;
  placeholder: string;
  save: (value: string) => Promise<void>;
}) {
  const id = useId();
  const [value, setValue] = useState('');
  const [failed, setFailed] = useState(false);
  const saver = useRef<SecretSaver | null>(null);
  // The saver lives as long as the field; it calls the latest `save`, never the first one.
  const latestSave = useRef(save);
  latestSave.current = save;
  saver.current ??= createSecretSaver({
    save: (v) => latestSave.current(v),
    onSaved: () => {
      setValue('');
      setFailed(false);
    },
    onFailed: (error) => {
      setFailed(true);
      notify({
        key: 'api-key-save-failed',
        kind: 'error',
        text: apiKeySaveFailureText(error),
      });
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
  useEffect(() => () => saver.current?.dispose(), []);
  return (
    <Field label={label} htmlFor={id}>
      <input
        id={id}
        type="password"
        autoComplete="off"
        className={`st-input${failed ? ' is-invalid' : ''}`}
        aria-invalid={failed}
        value={value}
        placeholder={stored ? '••••••••' : placeholder}
        title={failed ? text('settingsPageApiKeyNotSaved') : text('settingsPageSavedAutomatically')}
        onChange={(e) => {
          setValue(e.currentTarget.value);
          saver.current?.typed(e.currentTarget.value);
        }}
        onBlur={() => saver.current?.blurred()}
        onPaste={(e) => {
          const pasted = e.clipboardData.getData('text');
          const input = e.currentTarget;
          const next = input.value.slice(0, input.selectionStart ?? 0) + pasted + input.value.slice(input.selectionEnd ?? input.value.length);
          e.preventDefault();
          setValue(next);
          saver.current?.pasted(next);
        }}
      />
    </Field>
  );
}
