// 字幕窗口: show or hide the caption over the game, place and style it on
// the real screen (the subtitle setup), or put it back where it started.
// A saved setup hands its design and size back here, which keeps them. The
// themes are offered here too, each drawn as a small card in its own ink.
import { signal } from "@preact/signals";
import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../bridge";
import { applyDesign, designWithTheme, keptDesign } from "../caption-design";
import { saveSettingsPatch, savedSettings } from "../main/state";
import { translationStatus } from "../main/state";
import { themeIds, type SubtitleDesign } from "../overlay-types";
import { T } from "../texts";
import { Button, ColorField, Section, Switch } from "../ui/controls";
import { ThemeTile } from "../ui/theme-tile";
import { showError, showInfo } from "../ui/overlay";

const visible = signal<boolean | null>(null);
const busy = signal(false);

interface SetupResult {
  geometry: { width: number; scale: number } | null;
  design: SubtitleDesign | null;
}

async function act(fn: () => Promise<void>): Promise<void> {
  busy.value = true;
  try {
    await fn();
  } catch (error) {
    showError(error);
  } finally {
    busy.value = false;
  }
}

let listening = false;
function listenOnce(): void {
  if (listening) return;
  listening = true;
  listen<boolean>("overlay-visibility-changed", (v) => (visible.value = v)).catch(showError);
  listen<SetupResult | null>("subtitle-setup:finished", (result) => {
    if (!result) {
      showInfo(T.caption.cancelled);
      return;
    }
    // A setup that could only move the caption hands nothing over; its
    // place is saved already.
    if (!result.design && !result.geometry) {
      showInfo(T.caption.saved);
      return;
    }
    // A save after only a size change brings no design: the size goes
    // into the kept one, so the next start and the next setup have it.
    const base = result.design ?? keptDesign.value;
    if (base) {
      const design = result.geometry ? { ...base, ...result.geometry } : base;
      applyDesign(design).then(() => showInfo(T.caption.saved), showError);
    } else {
      showInfo(T.caption.saved);
    }
  }).catch(showError);
}

export function CaptionScreen() {
  useEffect(() => {
    listenOnce();
    invoke<boolean>("get_overlay_visible").then((v) => (visible.value = v), showError);
  }, []);
  const language = savedSettings.value?.uiLanguage === "en" ? "en" : "zh";
  return (
    <div class="screen" data-screen="caption">
      <h1 class="screen-title">{T.caption.title}</h1>
      <p class="screen-intro">{T.caption.intro}</p>
      <Section title={T.caption.title}>
        <Switch label={T.caption.visible} name="overlayVisible" checked={visible.value === true}
          disabled={visible.value === null || busy.value}
          hint={visible.value ? T.caption.visibleOn : T.caption.visibleOff}
          onChange={(on) => act(() => invoke("set_overlay_visible", { visible: on }).then(() => undefined))} />
        <div class="caption-screen-actions">
          <Button kind="primary" data-action="begin-setup" disabled={busy.value}
            onClick={() => act(() => invoke("begin_subtitle_setup", { language }).then(() => undefined))}>
            {T.caption.setup}
          </Button>
          <Button data-action="reset-position" disabled={busy.value}
            onClick={() => act(() => invoke("reset_overlay_position").then(() => showInfo(T.caption.resetDone)))}>
            {T.caption.reset}
          </Button>
        </div>
        <p class="field-hint">{T.caption.setupHint}</p>
      </Section>
      <ThemeSection />
    </div>
  );
}

function ThemeSection() {
  const design = keptDesign.value;
  const settings = savedSettings.value;
  const running = translationStatus.value.running;
  const [ink, setInk] = useState<{ ink: string; meInk: string } | null>(null);
  const shown = ink ?? (design ? { ink: design.ink, meInk: design.meInk } : null);
  const choose = (theme: string) =>
    act(async () => {
      try {
        await applyDesign(designWithTheme(theme, design, savedSettings.value));
      } catch (error) {
        // Refused: the tile clicked keeps no mark, not even the focus ring.
        (document.activeElement as HTMLElement | null)?.blur();
        throw error;
      }
      setInk(null);
      showInfo(T.caption.themeApplied(T.subtitleSetup.themes[theme] ?? theme));
    });
  return (
    <Section title={T.caption.themes}>
      <p class="field-hint">{running ? T.caption.themesRunning : design ? T.caption.themesHint : T.caption.noTheme}</p>
      <div class="theme-grid" role="radiogroup" aria-label={T.caption.themes}>
        {themeIds.map((id) => (
          <ThemeTile key={id} theme={id} chosen={design?.theme === id} disabled={running || busy.value} onChoose={() => choose(id)} />
        ))}
      </div>
      {design && shown ? (
        <div class="caption-ink">
          <ColorField label={T.caption.ink} name="ink" value={shown.ink} onChange={(v) => setInk({ ...shown, ink: v })} />
          <ColorField label={T.caption.meInk} name="meInk" value={shown.meInk} onChange={(v) => setInk({ ...shown, meInk: v })} />
          <Button data-action="apply-ink" disabled={busy.value || !ink || running}
            onClick={() => act(async () => {
              await applyDesign({ ...design, ...shown });
              setInk(null);
              showInfo(T.caption.inkApplied);
            })}>
            {T.caption.applyInk}
          </Button>
          <Button kind="ghost" data-action="theme-ink" disabled={busy.value || running}
            onClick={() => choose(design.theme)}>
            {T.caption.themeInk}
          </Button>
        </div>
      ) : settings ? (
        // Without a theme the caption draws in the colours of the settings.
        <PlainInk settings={{ ink: settings.overlayCableColor, meInk: settings.overlayMeColor }} />
      ) : null}
    </Section>
  );
}

function PlainInk(props: { settings: { ink: string; meInk: string } }) {
  const [ink, setInk] = useState<{ ink: string; meInk: string } | null>(null);
  const shown = ink ?? props.settings;
  return (
    <div class="caption-ink">
      <ColorField label={T.caption.ink} name="overlayCableColor" value={shown.ink} onChange={(v) => setInk({ ...shown, ink: v })} />
      <ColorField label={T.caption.meInk} name="overlayMeColor" value={shown.meInk} onChange={(v) => setInk({ ...shown, meInk: v })} />
      <Button data-action="apply-ink" disabled={busy.value || !ink}
        onClick={() => act(async () => {
          await saveSettingsPatch({ overlayCableColor: shown.ink, overlayMeColor: shown.meInk });
          setInk(null);
          showInfo(T.caption.inkApplied);
        })}>
        {T.caption.applyInk}
      </Button>
    </div>
  );
}
