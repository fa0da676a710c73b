// Layers above a screen: a modal dialog and the toast that shows errors
// which belong to no single control.
import type { ComponentChildren } from "preact";
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { errorText } from "../errors";
import { T } from "../texts";
import { Button } from "./controls";

export function Dialog(props: {
  title: string;
  open: boolean;
  onClose(): void;
  actions: ComponentChildren;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!props.open) return;
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("button, input, select, textarea")?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") props.onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      before?.focus();
    };
  }, [props.open]);
  if (!props.open) return null;
  return (
    <div class="dialog-backdrop" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <div class="dialog" role="dialog" aria-modal="true" aria-labelledby="dialog-title" ref={box}>
        <h2 id="dialog-title" class="dialog-title">
          {props.title}
        </h2>
        <div class="dialog-body">{props.children}</div>
        <div class="dialog-actions">{props.actions}</div>
      </div>
    </div>
  );
}

interface ToastEntry {
  id: number;
  text: string;
  kind: "error" | "info";
}

const toasts = signal<ToastEntry[]>([]);
let nextToast = 1;

function push(text: string, kind: ToastEntry["kind"], ms: number): void {
  const id = nextToast++;
  toasts.value = [...toasts.value.slice(-2), { id, text, kind }];
  window.setTimeout(() => dismiss(id), ms);
}

function dismiss(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}

// A command's error text as the command gave it, without a leading code.
export function showError(error: unknown): void {
  push(errorText(error), "error", 8000);
}

// Toasts belong to the screen that raised them: leaving it takes them away.
export function clearToasts(): void {
  toasts.value = [];
}

// A notice; one the user must act on (a path to look up) stays longer.
export function showInfo(text: string, ms = 3000): void {
  push(text, "info", ms);
}

export function Toasts() {
  if (toasts.value.length === 0) return null;
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((t) => (
        <div class={`toast toast-${t.kind}`} role={t.kind === "error" ? "alert" : "status"} key={t.id}>
          <span class="toast-text">{t.text}</span>
          <Button kind="ghost" class="toast-close" aria-label={T.close} title={T.close} onClick={() => dismiss(t.id)}>
            ×
          </Button>
        </div>
      ))}
    </div>
  );
}
