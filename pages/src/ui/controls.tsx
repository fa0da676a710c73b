// The page's own controls. Every control carries a visible label tied to it,
// an optional hint, and an error line that shows a refusal at the control.
// Styling is in styles.css and only reads the design tokens.
import type { AudioHTMLAttributes, ButtonHTMLAttributes, ComponentChildren } from "preact";
import { useEffect, useId, useRef, useState } from "preact/hooks";
import { T } from "../texts";

type ButtonKind = "primary" | "secondary" | "ghost" | "danger";

export function Button(
  props: { kind?: ButtonKind; children: ComponentChildren } & Omit<ButtonHTMLAttributes<HTMLButtonElement>, "kind" | "children">,
) {
  const { kind = "secondary", children, class: extra, ...rest } = props;
  return (
    <button type="button" class={`btn btn-${kind}${extra ? ` ${extra}` : ""}`} {...rest}>
      {children}
    </button>
  );
}

interface FieldFrame {
  label: string;
  hint?: ComponentChildren;
  error?: string | null;
  // The settings key the control edits; tests and refusals find it by this.
  name?: string;
}

function Field(props: FieldFrame & { id: string; inline?: boolean; children: ComponentChildren }) {
  const { id, label, hint, error, name, inline, children } = props;
  return (
    <div class={`field${inline ? " field-inline" : ""}${error ? " field-invalid" : ""}`} data-field={name}>
      <label class="field-label" for={id}>
        {label}
      </label>
      <div class="field-control">{children}</div>
      {hint ? (
        <p class="field-hint" id={`${id}-hint`}>
          {hint}
        </p>
      ) : null}
      {error ? (
        <p class="field-error" id={`${id}-error`} role="alert" data-error-for={name}>
          {error}
        </p>
      ) : null}
    </div>
  );
}

function describedBy(id: string, hint: unknown, error: unknown): string | undefined {
  const ids = [hint ? `${id}-hint` : "", error ? `${id}-error` : ""].filter(Boolean);
  return ids.length ? ids.join(" ") : undefined;
}

// What every labelled input carries: its id, and its hint and error tied to it.
function inputAttrs(id: string, props: FieldFrame & { disabled?: boolean }) {
  return {
    id,
    disabled: props.disabled,
    "aria-invalid": props.error ? true : undefined,
    "aria-describedby": describedBy(id, props.hint, props.error),
  };
}

export function TextField(
  props: FieldFrame & {
    value: string;
    onChange(value: string): void;
    placeholder?: string;
    suggestions?: string[];
    disabled?: boolean;
    // Shown as dots; the browser may offer to fill it, never to suggest it.
    secret?: boolean;
    autoComplete?: string;
  },
) {
  const id = useId();
  const listId = props.suggestions?.length ? `${id}-list` : undefined;
  return (
    <Field {...props} id={id}>
      {props.secret ? (
        <input
          {...inputAttrs(id, props)}
          class="input"
          type="password"
          value={props.value}
          placeholder={props.placeholder}
          autoComplete={props.autoComplete}
          onInput={(e) => props.onChange(e.currentTarget.value)}
        />
      ) : (
        <input
          {...inputAttrs(id, props)}
          class="input"
          type="text"
          value={props.value}
          placeholder={props.placeholder}
          autoComplete={props.autoComplete}
          list={listId}
          onInput={(e) => props.onChange(e.currentTarget.value)}
        />
      )}
      {listId ? (
        <datalist id={listId}>
          {props.suggestions!.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
      ) : null}
    </Field>
  );
}

export function TextArea(
  props: FieldFrame & { value: string; onChange(value: string): void; rows?: number; disabled?: boolean },
) {
  const id = useId();
  return (
    <Field {...props} id={id}>
      <textarea
        {...inputAttrs(id, props)}
        class="input textarea"
        rows={props.rows ?? 5}
        value={props.value}
        onInput={(e) => props.onChange(e.currentTarget.value)}
      />
    </Field>
  );
}

export function NumberField(
  props: FieldFrame & { value: number; min?: number; max?: number; step?: number; onChange(value: number): void; disabled?: boolean },
) {
  const id = useId();
  return (
    <Field {...props} id={id}>
      <input
        {...inputAttrs(id, props)}
        class="input input-number"
        type="number"
        value={props.value}
        min={props.min}
        max={props.max}
        step={props.step ?? 1}
        onInput={(e) => {
          const n = e.currentTarget.valueAsNumber;
          if (Number.isFinite(n)) props.onChange(n);
        }}
      />
    </Field>
  );
}

export function Switch(
  props: FieldFrame & { checked: boolean; onChange(value: boolean): void; disabled?: boolean },
) {
  const id = useId();
  return (
    <Field {...props} id={id} inline>
      <button
        id={id}
        type="button"
        role="switch"
        class="switch"
        aria-checked={props.checked}
        disabled={props.disabled}
        aria-describedby={describedBy(id, props.hint, props.error)}
        onClick={() => props.onChange(!props.checked)}
      >
        <span class="switch-thumb" aria-hidden="true" />
        <span class="switch-text">{props.checked ? T.on : T.off}</span>
      </button>
    </Field>
  );
}

export function Select(
  props: FieldFrame & { value: string; options: [string, string][]; onChange(value: string): void; disabled?: boolean },
) {
  const id = useId();
  return (
    <Field {...props} id={id}>
      <select
        {...inputAttrs(id, props)}
        class="input select"
        value={props.value}
        onChange={(e) => props.onChange(e.currentTarget.value)}
      >
        {props.options.map(([value, label]) => (
          <option key={value} value={value}>
            {label}
          </option>
        ))}
      </select>
    </Field>
  );
}

export function Slider(
  props: FieldFrame & {
    value: number;
    min: number;
    max: number;
    step?: number;
    format(value: number): string;
    onChange(value: number): void;
    disabled?: boolean;
  },
) {
  const id = useId();
  return (
    <Field {...props} id={id}>
      <div class="slider">
        <input
          id={id}
          type="range"
          class="slider-input"
          value={props.value}
          min={props.min}
          max={props.max}
          step={props.step ?? 1}
          disabled={props.disabled}
          aria-valuetext={props.format(props.value)}
          aria-describedby={describedBy(id, props.hint, props.error)}
          onInput={(e) => props.onChange(e.currentTarget.valueAsNumber)}
        />
        <output class="slider-value" for={id}>
          {props.format(props.value)}
        </output>
      </div>
    </Field>
  );
}

const hexColour = /^#[0-9a-fA-F]{6}$/;

export function ColorField(props: FieldFrame & { value: string; onChange(value: string): void }) {
  const id = useId();
  return (
    <Field {...props} id={id}>
      <div class="color">
        <input
          type="color"
          class="color-swatch"
          aria-label={props.label}
          value={hexColour.test(props.value) ? props.value.toLowerCase() : "#000000"}
          onInput={(e) => props.onChange(e.currentTarget.value)}
        />
        <input
          {...inputAttrs(id, props)}
          class="input input-color"
          type="text"
          maxLength={7}
          value={props.value}
          onInput={(e) => props.onChange(e.currentTarget.value)}
        />
      </div>
    </Field>
  );
}

// A key binding: typed as text (committed on Enter or leaving the field) or
// captured by pressing keys. `parse` turns typed text into a value, or null
// when it cannot; the program judges the binding itself on save.
export function ShortcutField<V>(
  props: FieldFrame & {
    value: V;
    display(value: V): string;
    parse(text: string): V | null;
    unbound: V;
    onChange(value: V): void;
    capture(): Promise<V>;
    onCaptureError(text: string): void;
    // Told when a capture starts and when it ends.
    onCapturing?(on: boolean): void;
  },
) {
  const id = useId();
  const shown = props.display(props.value);
  const [draft, setDraft] = useState<string | null>(null);
  const [capturing, setCapturing] = useState(false);
  const [typingError, setTypingError] = useState<string | null>(null);

  const commit = () => {
    if (draft === null) return;
    const parsed = props.parse(draft);
    if (parsed === null) {
      setTypingError(T.keys.unknownName);
      return;
    }
    setTypingError(null);
    setDraft(null);
    props.onChange(parsed);
  };
  const capture = async () => {
    setCapturing(true);
    props.onCapturing?.(true);
    setTypingError(null);
    try {
      const value = await props.capture();
      setDraft(null);
      props.onChange(value);
    } catch (error) {
      props.onCaptureError(error instanceof Error ? error.message : String(error));
    } finally {
      setCapturing(false);
      props.onCapturing?.(false);
    }
  };
  const error = typingError ?? props.error;
  return (
    <Field {...props} id={id} error={error}>
      <div class="shortcut">
        <input
          id={id}
          class="input input-shortcut"
          type="text"
          value={capturing ? T.keys.capturing : (draft ?? shown)}
          readOnly={capturing}
          aria-invalid={error ? true : undefined}
          aria-describedby={describedBy(id, props.hint, error)}
          onInput={(e) => setDraft(e.currentTarget.value)}
          onBlur={commit}
          onKeyDown={(e) => {
            if (e.key === "Enter") commit();
          }}
        />
        <Button kind="secondary" class="shortcut-capture" disabled={capturing} onClick={capture} data-capture={props.name}>
          {capturing ? T.keys.capturing : T.keys.capture}
        </Button>
        <Button
          kind="ghost"
          disabled={capturing}
          onClick={() => {
            setDraft(null);
            setTypingError(null);
            props.onChange(props.unbound);
          }}
        >
          {T.keys.clear}
        </Button>
      </div>
    </Field>
  );
}

// Rows of label and value, for facts such as versions and states.
export function FactList(props: { label: string; rows: [string, ComponentChildren, string?][] }) {
  return (
    <dl class="facts" aria-label={props.label}>
      {props.rows.map(([label, value, name]) => (
        <div class="facts-row" key={label}>
          <dt>{label}</dt>
          <dd data-fact={name}>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

export function Section(props: { title: string; id?: string; children: ComponentChildren }) {
  return (
    <section class="section" id={props.id} aria-label={props.title}>
      <h2 class="section-title">{props.title}</h2>
      <div class="section-body">{props.children}</div>
    </section>
  );
}

function clock(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return "0:00";
  const s = Math.floor(seconds);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// A sound player drawn by the page: the engine's own player is a light box
// in some engines. The <audio> element (without controls) still plays and
// carries the caller's attributes.
// The engine's media stack (GStreamer in WebKit) opens its sound output at
// the first playback of the page, which took a second or more before any
// sound while the player already showed it playing. A short silent clip
// played muted once gets that done before the player's first real use.
let mediaWarmed = false;
export function warmUpMediaPlayback(): void {
  if (mediaWarmed) return;
  mediaWarmed = true;
  const frames = 2400;
  const wav = new DataView(new ArrayBuffer(44 + 2 * frames));
  const text = (at: number, s: string) => [...s].forEach((c, i) => wav.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  wav.setUint32(4, 36 + 2 * frames, true);
  text(8, "WAVEfmt ");
  wav.setUint32(16, 16, true);
  wav.setUint16(20, 1, true);
  wav.setUint16(22, 1, true);
  wav.setUint32(24, 48000, true);
  wav.setUint32(28, 96000, true);
  wav.setUint16(32, 2, true);
  wav.setUint16(34, 16, true);
  text(36, "data");
  wav.setUint32(40, 2 * frames, true);
  const url = URL.createObjectURL(new Blob([wav.buffer], { type: "audio/wav" }));
  const clip = new Audio(url);
  clip.muted = true;
  const done = () => URL.revokeObjectURL(url);
  clip.addEventListener("ended", done, { once: true });
  void clip.play().catch(done);
}

export function AudioPlayer(props: { label: string; class?: string } & Omit<AudioHTMLAttributes<HTMLAudioElement>, "controls" | "class">) {
  // Started here, not by the element's autoplay attribute: WebKit loads such
  // an element and leaves it paused at its start.
  const { label, class: extra, autoPlay, ...audioProps } = props;
  const audio = useRef<HTMLAudioElement>(null);
  useEffect(() => warmUpMediaPlayback(), []);
  useEffect(() => {
    if (autoPlay && audio.current && props.src) void audio.current.play().catch(() => undefined);
  }, [props.src, autoPlay]);
  // Playing only once the position moves: until then the sound has not started.
  const [state, setState] = useState<"paused" | "starting" | "playing">("paused");
  const [time, setTime] = useState({ at: 0, length: 0 });
  useEffect(() => {
    const a = audio.current;
    if (!a) return;
    let from = a.currentTime;
    const sync = (event?: Event) => {
      if (event?.type === "play") from = a.currentTime;
      setState(a.paused || a.ended ? "paused" : a.currentTime > from ? "playing" : "starting");
      setTime({ at: a.currentTime, length: Number.isFinite(a.duration) ? a.duration : 0 });
    };
    const names = ["play", "pause", "ended", "timeupdate", "durationchange", "loadedmetadata", "emptied"];
    names.forEach((n) => a.addEventListener(n, sync));
    sync();
    return () => names.forEach((n) => a.removeEventListener(n, sync));
  }, [props.src]);
  const toggle = () => {
    const a = audio.current;
    if (!a) return;
    if (a.paused || a.ended) void a.play().catch(() => undefined);
    else a.pause();
  };
  const shown = { paused: [T.player.play, "player-icon-play"], starting: [T.player.starting, "player-icon-wait"], playing: [T.player.pause, "player-icon-pause"] }[state];
  return (
    <div class={`player${extra ? ` ${extra}` : ""}`} role="group" aria-label={label} data-player-state={state}>
      <audio ref={audio} preload="metadata" {...audioProps} />
      <button type="button" class="player-toggle" aria-label={shown[0]} onClick={toggle} data-player-toggle>
        <span class={shown[1]} aria-hidden="true" />
      </button>
      <input type="range" class="player-seek" min={0} max={time.length || 0} step={0.01} value={time.at}
        aria-label={T.player.position} disabled={!time.length}
        onInput={(e) => {
          if (audio.current) audio.current.currentTime = e.currentTarget.valueAsNumber;
        }} />
      <span class="player-time">{clock(time.at)} / {clock(time.length)}</span>
    </div>
  );
}
