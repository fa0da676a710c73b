// Every field of the settings record, grouped as a player looks for them.
// Edits collect in a draft; 保存设置 sends the whole record with
// save_settings, and a refusal is shown at the field it belongs to (or as a
// toast when it belongs to none), exactly as the program wrote it.
import { computed, signal } from "@preact/signals";
import { hotkeyName, keyCode, keyName, parseHotkey } from "../keys";
import { errorText } from "../errors";
import { edition, inputDevices, outputDevices, reloadSettings, savedSettings } from "../main/state";
import { captureKeys, saveSettings, type Settings } from "../settings";
import { refusalField, T } from "../texts";
import {
  Button,
  NumberField,
  Section,
  Select,
  ShortcutField,
  Slider,
  Switch,
  TextArea,
  TextField,
} from "../ui/controls";
import { showError, showInfo } from "../ui/overlay";

const draft = signal<Settings | null>(null);
const errors = signal<Record<string, string>>({});
const saving = signal(false);
// Key recorders still waiting for a key: a save now would store the
// binding as it was before, and report it saved.
const recording = signal(0);
const onCapturing = (on: boolean) => (recording.value += on ? 1 : -1);

const current = computed(() => draft.value ?? savedSettings.value);
const dirty = computed(
  () => draft.value !== null && JSON.stringify(draft.value) !== JSON.stringify(savedSettings.value),
);

function edit(patch: Partial<Settings>, ...fields: string[]): void {
  const base = current.value;
  if (!base) return;
  draft.value = { ...base, ...patch };
  const left = { ...errors.value };
  for (const f of [...Object.keys(patch), ...fields]) delete left[f];
  errors.value = left;
}

async function save(): Promise<void> {
  const record = current.value;
  if (!record || saving.value || recording.value > 0) return;
  saving.value = true;
  errors.value = {};
  const before = savedSettings.value;
  try {
    savedSettings.value = await saveSettings(record);
    draft.value = null;
    showInfo(T.settings.saved);
  } catch (error) {
    const text = errorText(error);
    const field = refusalField[text];
    if (field) {
      errors.value = { [field]: text };
      document.querySelector(`[data-field="${field}"]`)?.scrollIntoView({ block: "center" });
    } else {
      showError(text);
      // Some failures come after the record was written (applying it to
      // the caption, for one): show what is stored now, and keep the edits
      // only when nothing was stored.
      await reloadSettings();
      if (JSON.stringify(savedSettings.value) !== JSON.stringify(before)) draft.value = null;
    }
  } finally {
    saving.value = false;
  }
}

function revert(): void {
  draft.value = null;
  errors.value = {};
}

function options(table: Record<string, string>): [string, string][] {
  return Object.entries(table);
}

type VkKey = "pttVkCode" | "pttVkCode2" | "ttsReplayVkCode" | "historyToggleVkCode";
type ShortcutKey = "teammatePauseShortcut" | "overlayLockShortcut";
type Hotkey = { vk: number; modifiers: number };

function KeyField(props: { name: VkKey; s: Settings }) {
  return (
    <ShortcutField<number>
      label={T.settings.fields[props.name]}
      name={props.name}
      hint={T.settings.hints.keyText}
      error={errors.value[props.name]}
      value={props.s[props.name]}
      unbound={0}
      display={keyName}
      parse={(text) => (text.trim() === T.keys.unbound ? 0 : keyCode(text))}
      capture={async () => (await captureKeys("key")).vkCode}
      onCapturing={onCapturing}
      onCaptureError={showError}
      onChange={(vk) => edit({ [props.name]: vk })}
    />
  );
}

function ShortcutTextField(props: { name: ShortcutKey; s: Settings }) {
  return (
    <ShortcutField<string>
      label={T.settings.fields[props.name]}
      name={props.name}
      hint={T.settings.hints.shortcutText}
      error={errors.value[props.name]}
      value={props.s[props.name]}
      unbound=""
      display={(v) => v}
      // Typed text goes to the program as written; it refuses what it cannot use.
      parse={(text) => (text.trim() === T.keys.unbound ? "" : text.trim())}
      capture={async () => (await captureKeys("combination")).shortcut ?? ""}
      onCapturing={onCapturing}
      onCaptureError={showError}
      onChange={(text) => edit({ [props.name]: text })}
    />
  );
}

function HotkeyField(props: { name: "screenshotTranslate" | "screenshotToggle"; s: Settings }) {
  const vkKey = `${props.name}VkCode` as const;
  const modKey = `${props.name}Modifiers` as const;
  return (
    <ShortcutField<Hotkey>
      label={T.settings.fields[props.name]}
      name={props.name}
      hint={T.settings.hints.hotkeyText}
      error={errors.value[props.name]}
      value={{ vk: props.s[vkKey], modifiers: props.s[modKey] }}
      unbound={{ vk: 0, modifiers: 0 }}
      display={(v) => hotkeyName(v.vk, v.modifiers)}
      parse={(text) => (text.trim() === T.keys.unbound ? { vk: 0, modifiers: 0 } : parseHotkey(text))}
      capture={async () => {
        const c = await captureKeys("modifiers");
        return { vk: c.vkCode, modifiers: c.modifiers };
      }}
      onCapturing={onCapturing}
      onCaptureError={showError}
      onChange={(v) => edit({ [vkKey]: v.vk, [modKey]: v.modifiers }, props.name)}
    />
  );
}

function toggle(s: Settings, name: keyof Settings & keyof typeof T.settings.fields) {
  return (
    <Switch
      label={T.settings.fields[name]}
      name={name}
      error={errors.value[name]}
      checked={s[name] as boolean}
      onChange={(v) => edit({ [name]: v })}
    />
  );
}

function deviceNames(list: { name: string }[]): string[] {
  return list.map((d) => d.name);
}

export function SettingsScreen() {
  const s = current.value;
  if (!s) {
    return (
      <div class="screen" data-screen="settings">
        <h1 class="screen-title">{T.settings.title}</h1>
        <p>{T.loading}</p>
      </div>
    );
  }
  const f = T.settings.fields;
  const h = T.settings.hints;
  const streamerEdition = edition.value === "streamer";
  const inputs = deviceNames(inputDevices.value);
  const outputs = deviceNames(outputDevices.value);
  const wordCount = s.customBlockedWords.filter((w) => w.trim()).length;
  return (
    <div class="screen screen-settings" data-screen="settings">
      <h1 class="screen-title">{T.settings.title}</h1>
      <div class="settings-grid">
        <Section title={T.settings.groups.keys} id="settings-keys">
          <KeyField name="pttVkCode" s={s} />
          <KeyField name="pttVkCode2" s={s} />
          <KeyField name="ttsReplayVkCode" s={s} />
          <KeyField name="historyToggleVkCode" s={s} />
          <ShortcutTextField name="teammatePauseShortcut" s={s} />
          <ShortcutTextField name="overlayLockShortcut" s={s} />
          <HotkeyField name="screenshotTranslate" s={s} />
          <HotkeyField name="screenshotToggle" s={s} />
        </Section>

        <Section title={T.settings.groups.language} id="settings-language">
          <Select label={f.communicationLanguage} name="communicationLanguage" value={s.communicationLanguage}
            options={options(T.settings.languages)} error={errors.value.communicationLanguage}
            onChange={(v) => edit({ communicationLanguage: v })} />
          <Select label={f.translationRegion} name="translationRegion" value={s.translationRegion}
            options={options(T.settings.regions)} error={errors.value.translationRegion}
            onChange={(v) => edit({ translationRegion: v })} />
        </Section>

        <Section title={T.settings.groups.speech} id="settings-speech">
          {toggle(s, "meEnabled")}
          {toggle(s, "cableEnabled")}
          {toggle(s, "ttsEnabled")}
          {toggle(s, "ttsOutputToGame")}
          <Slider label={f.ttsSynthesisVolume} name="ttsSynthesisVolume" value={s.ttsSynthesisVolume} min={0} max={100}
            format={h.percent} onChange={(v) => edit({ ttsSynthesisVolume: v })} />
          <Slider label={f.ttsRate} name="ttsRate" value={s.ttsRate ?? 1} min={0.5} max={2} step={0.05}
            format={h.rate} onChange={(v) => edit({ ttsRate: v })} />
          {toggle(s, "pttAutoCopyEnabled")}
          {toggle(s, "recognitionWordsEnabled")}
          {toggle(s, "summaryContentEnabled")}
        </Section>

        <Section title={T.settings.groups.caption} id="settings-caption">
          <Slider label={f.overlayWidth} name="overlayWidth" value={s.overlayWidth} min={350} max={900}
            format={h.pixels} onChange={(v) => edit({ overlayWidth: v })} />
          {streamerEdition ? (
            <Slider label={f.overlayHeight} name="overlayHeight" value={s.overlayHeight} min={160} max={320}
              format={h.pixels} onChange={(v) => edit({ overlayHeight: v })} />
          ) : (
            <Slider label={f.overlayHeight} name="overlayHeight" value={s.overlayHeight} min={136} max={208}
              format={h.pixels} disabled hint={h.overlayHeightDerived} onChange={() => undefined} />
          )}
          <Slider label={f.overlayScale} name="overlayScale" value={s.overlayScale} min={85} max={130}
            format={h.percent} onChange={(v) => edit({ overlayScale: v })} />
          <Slider label={f.overlayOpacity} name="overlayOpacity" value={s.overlayOpacity} min={0} max={99}
            format={h.percent} onChange={(v) => edit({ overlayOpacity: v })} />
          <p class="field-hint">{h.captionColours}</p>
          <Switch label={f.overlayFixedHeightOn} name="overlayFixedHeightOn" checked={s.overlayFixedHeight !== null}
            onChange={(on) => edit({ overlayFixedHeight: on ? 512 : null })} />
          {s.overlayFixedHeight !== null ? (
            <NumberField label={f.overlayFixedHeight} name="overlayFixedHeight" value={s.overlayFixedHeight}
              min={160} max={2160} error={errors.value.overlayFixedHeight}
              onChange={(v) => edit({ overlayFixedHeight: v })} />
          ) : errors.value.overlayFixedHeight ? (
            <p class="field-error" role="alert" data-error-for="overlayFixedHeight">{errors.value.overlayFixedHeight}</p>
          ) : null}
        </Section>

        <Section title={T.settings.groups.words} id="settings-words">
          {toggle(s, "subtitleProfanityFilterEnabled")}
          {toggle(s, "customBlockedWordsEnabled")}
          <TextArea label={f.customBlockedWords} name="customBlockedWords" rows={6}
            value={s.customBlockedWords.join("\n")} hint={h.words(wordCount)} error={errors.value.customBlockedWords}
            onChange={(v) => edit({ customBlockedWords: v === "" ? [] : v.split("\n") })} />
        </Section>

        {streamerEdition ? (
          <Section title={T.settings.groups.streamer} id="settings-streamer">
            {toggle(s, "streamerMode")}
            {toggle(s, "streamerDualSubtitleEnabled")}
          </Section>
        ) : null}

        <Section title={T.settings.groups.devices} id="settings-devices">
          <TextField label={f.cableDeviceName} name="cableDeviceName" value={s.cableDeviceName} suggestions={inputs}
            hint={inputs.length ? h.devicesListed : h.devices} error={errors.value.cableDeviceName} onChange={(v) => edit({ cableDeviceName: v })} />
          <TextField label={f.micDeviceName} name="micDeviceName" value={s.micDeviceName} suggestions={inputs}
            error={errors.value.micDeviceName} onChange={(v) => edit({ micDeviceName: v })} />
          <TextField label={f.headphoneDeviceName} name="headphoneDeviceName" value={s.headphoneDeviceName}
            suggestions={outputs} error={errors.value.headphoneDeviceName} onChange={(v) => edit({ headphoneDeviceName: v })} />
        </Section>
      </div>

      <div class="savebar" role="region" aria-label={T.settings.save}>
        <span class="savebar-state" data-testid="savebar-state">
          {recording.value > 0 ? T.settings.waitingKey : dirty.value ? T.settings.unsaved : ""}
        </span>
        <Button onClick={revert} disabled={!dirty.value || saving.value}>
          {T.settings.revert}
        </Button>
        <Button kind="primary" onClick={() => void save()} disabled={saving.value || recording.value > 0} data-action="save-settings">
          {saving.value ? T.settings.saving : T.settings.save}
        </Button>
      </div>
    </div>
  );
}
