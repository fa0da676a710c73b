// 音色库: the user's synthesised voices on the service. The list with the
// active one marked, switching and deleting, the service's own default
// voice, and enrolling a new voice from an audio file or a recording made
// here (counted down, stoppable, heard back before it is sent). Voice names
// come from the service and are set as text; every command's refusal is
// shown at the control that sent it.
import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { invoke } from "../bridge";
import { errorText } from "../errors";
import { T } from "../texts";
import { AudioPlayer, Button, Section, TextField, warmUpMediaPlayback } from "../ui/controls";

interface Voice {
  id: string;
  name?: string;
  [key: string]: unknown;
}

interface Library {
  active?: string | null;
  voices?: Voice[];
}

interface FileChoice {
  path: string;
  label: string;
}

interface Recording {
  wavBase64: string;
  durationSeconds: number;
}

const RECORD_SECONDS = 20;

const library = signal<Library | null>(null);
const listError = signal<string | null>(null);
// The error of the last action, by the control it belongs to.
const actionError = signal<{ at: string; text: string } | null>(null);
const busy = signal<string | null>(null);
const confirmDelete = signal<string | null>(null);
const voiceName = signal("");
const file = signal<FileChoice | null>(null);
const recording = signal<Recording | null>(null);
const recordingUrl = signal<string | null>(null);
const recordStarted = signal<number | null>(null);
const now = signal(Date.now());
const enrolled = signal<string | null>(null);
// The preview being heard: its voice and a blob: address of its WAV.
const previewing = signal<{ id: string; url: string } | null>(null);

interface VoicePreview {
  audio_base64: string;
  mime_type: string;
  preview_version: string;
}

function blobUrl(base64: string, type: string): string {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  return URL.createObjectURL(new Blob([bytes], { type }));
}

async function preview(voice: Voice): Promise<void> {
  const version = typeof voice.preview_version === "string" ? voice.preview_version : "";
  await act(`voice-${voice.id}`, async () => {
    const p = await invoke<VoicePreview>("preview_voice", { voiceId: voice.id, previewVersion: version });
    if (previewing.value) URL.revokeObjectURL(previewing.value.url);
    previewing.value = { id: voice.id, url: blobUrl(p.audio_base64, p.mime_type) };
  }, false);
}

function text(e: unknown): string {
  return errorText(e);
}

async function refresh(): Promise<void> {
  listError.value = null;
  try {
    library.value = await invoke<Library>("list_voices");
  } catch (e) {
    listError.value = text(e);
  }
}

// Runs one action; its refusal is shown at `at`, and the list is read again after it.
async function act(at: string, work: () => Promise<unknown>, reload = true): Promise<boolean> {
  busy.value = at;
  actionError.value = null;
  try {
    await work();
    if (reload) await refresh();
    return true;
  } catch (e) {
    actionError.value = { at, text: text(e) };
    return false;
  } finally {
    busy.value = null;
  }
}

function ErrorAt(props: { at: string }) {
  const e = actionError.value;
  return e && e.at === props.at ? (
    <p class="field-error" role="alert" data-error-at={props.at}>
      {e.text}
    </p>
  ) : null;
}

function setRecording(r: Recording | null): void {
  if (recordingUrl.value) URL.revokeObjectURL(recordingUrl.value);
  recording.value = r;
  if (!r) {
    recordingUrl.value = null;
    return;
  }
  recordingUrl.value = blobUrl(r.wavBase64, "audio/wav");
}

// The recording whose answer the page is waiting for, or null.
let recordingCall: object | null = null;

async function record(): Promise<void> {
  setRecording(null);
  // The clock starts with the recording, not at the last tick of an older one.
  const at = Date.now();
  now.value = at;
  recordStarted.value = at;
  const call = {};
  recordingCall = call;
  const tick = setInterval(() => (now.value = Date.now()), 200);
  try {
    await act("record", async () => setRecording(await invoke<Recording>("record_voice_sample", { seconds: RECORD_SECONDS })), false);
  } finally {
    clearInterval(tick);
    recordStarted.value = null;
    if (recordingCall === call) recordingCall = null;
  }
}

// The recording runs on a worker in the client: a stop that arrives before
// it has begun finds nothing to stop (false), so it is asked again until it
// takes or that recording has answered.
async function stopRecording(): Promise<void> {
  const call = recordingCall;
  while (call !== null && recordingCall === call) {
    try {
      if (await invoke<boolean>("stop_voice_recording")) return;
    } catch (e) {
      actionError.value = { at: "record", text: text(e) };
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function VoiceRow(props: { voice: Voice; active: boolean }) {
  const { voice, active } = props;
  const at = `voice-${voice.id}`;
  return (
    <li class={`voice-item${active ? " voice-active" : ""}`} data-voice={voice.id} data-active={active ? "true" : undefined}>
      <span class="voice-name" data-voice-name>{voice.name ?? voice.id}</span>
      {active ? <span class="voice-badge">{T.voices.active}</span> : null}
      <span class="voice-actions">
        <Button data-action="preview-voice" disabled={busy.value !== null} onClick={() => void preview(voice)}>
          {T.voices.preview}
        </Button>
        {active ? null : (
          <Button data-action="activate-voice" disabled={busy.value !== null}
            onClick={() => void act(at, () => invoke("activate_voice", { voiceId: voice.id }))}>
            {T.voices.activate}
          </Button>
        )}
        {confirmDelete.value === voice.id ? (
          <>
            <span class="voice-confirm">{T.voices.confirmDelete}</span>
            <Button kind="danger" data-action="confirm-delete" disabled={busy.value !== null}
              onClick={() => {
                confirmDelete.value = null;
                void act(at, () => invoke("delete_voice", { voiceId: voice.id }));
              }}>
              {T.voices.delete}
            </Button>
            <Button data-action="cancel-delete" onClick={() => (confirmDelete.value = null)}>{T.voices.cancel}</Button>
          </>
        ) : (
          <Button kind="ghost" data-action="delete-voice" onClick={() => (confirmDelete.value = voice.id)}>
            {T.voices.delete}
          </Button>
        )}
      </span>
      {previewing.value?.id === voice.id ? <AudioPlayer class="voice-preview" label={T.voices.previewPlayer} autoPlay src={previewing.value.url} data-preview /> : null}
      <ErrorAt at={at} />
    </li>
  );
}

export function VoicesScreen() {
  useEffect(() => {
    void refresh();
    // Ready before the first recording or preview is played.
    warmUpMediaPlayback();
  }, []);
  const lib = library.value;
  const voices = Array.isArray(lib?.voices) ? lib!.voices! : [];
  const active = lib?.active ?? null;
  const started = recordStarted.value;
  const left = started === null ? 0 : Math.max(0, RECORD_SECONDS - Math.floor((now.value - started) / 1000));
  const enrol = async (command: string, args: Record<string, unknown>) => {
    enrolled.value = null;
    if (await act("enroll", () => invoke(command, args))) enrolled.value = T.voices.enrolled;
  };
  return (
    <div class="screen screen-voices" data-screen="voices">
      <h1 class="screen-title">{T.voices.title}</h1>
      <Section title={T.voices.library} id="voices-library">
        <div class="check-actions">
          <Button data-action="refresh-voices" onClick={() => void refresh()}>{T.voices.refresh}</Button>
          <Button data-action="use-default-voice" kind={active === "default" ? "primary" : "secondary"} disabled={busy.value !== null}
            onClick={() => void act("default", () => invoke("activate_default_voice"))}>
            {active === "default" ? T.voices.defaultActive : T.voices.useDefault}
          </Button>
        </div>
        <ErrorAt at="default" />
        {listError.value ? <p class="field-error" role="alert" data-list-error>{listError.value}</p> : null}
        {lib && voices.length === 0 ? <p class="check-device">{T.voices.empty}</p> : null}
        <ul class="voice-list" data-voices>
          {voices.map((v) => (
            <VoiceRow key={v.id} voice={v} active={v.id === active} />
          ))}
        </ul>
      </Section>
      <Section title={T.voices.enrol} id="voices-enrol">
        <TextField label={T.voices.name} name="voiceName" hint={T.voices.nameHint} value={voiceName.value}
          onChange={(v) => (voiceName.value = v)} error={actionError.value?.at === "enroll" ? actionError.value.text : null} />
        {enrolled.value ? <p class="check-device" data-enrolled>{enrolled.value}</p> : null}
        <div class="voice-source">
          <h3 class="voice-source-title">{T.voices.fromFile}</h3>
          <div class="check-actions">
            <Button data-action="pick-file" disabled={busy.value !== null}
              onClick={() => void act("pick", async () => (file.value = await invoke<FileChoice>("pick_voice_file")), false)}>
              {T.voices.pickFile}
            </Button>
            <Button kind="primary" data-action="enroll-file" disabled={!file.value?.path || busy.value !== null}
              onClick={() => void enrol("enroll_voice_file", { path: file.value!.path, name: voiceName.value })}>
              {T.voices.upload}
            </Button>
          </div>
          {file.value ? <p class="check-device" data-file-label>{file.value.label}</p> : null}
          <ErrorAt at="pick" />
        </div>
        <div class="voice-source">
          <h3 class="voice-source-title">{T.voices.fromRecording}</h3>
          <div class="check-actions">
            {started !== null ? (
              <Button data-action="stop-recording" onClick={() => void stopRecording()}>{T.voices.stop}</Button>
            ) : (
              <Button data-action="record" disabled={busy.value !== null} onClick={() => void record()}>{T.voices.record}</Button>
            )}
            <Button kind="primary" data-action="enroll-recording" disabled={!recording.value || busy.value !== null}
              onClick={() => void enrol("enroll_voice_sample", { wavBase64: recording.value!.wavBase64, name: voiceName.value })}>
              {T.voices.useRecording}
            </Button>
          </div>
          {started !== null ? <p class="check-remaining" data-countdown>{T.voices.countdown(left)}</p> : null}
          {recording.value && recordingUrl.value ? (
            <div class="voice-playback">
              <p class="check-device" data-recorded>{T.voices.recorded(recording.value.durationSeconds)}</p>
              <AudioPlayer label={T.voices.recordingPlayer} src={recordingUrl.value} data-playback />
            </div>
          ) : null}
          <ErrorAt at="record" />
        </div>
      </Section>
    </div>
  );
}
