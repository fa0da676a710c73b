// 分享: a share card drawn on a canvas, saved as a PNG picture or recorded
// for a few seconds as a video (share-video.ts); the program saves either
// into the Downloads folder and shows it in the file manager. The saved path,
// or the program's refusal, comes back in a toast; a file saved whose folder
// could not be shown is a notice, not a failure.
import { signal } from "@preact/signals";
import { useEffect, useRef } from "preact/hooks";
import { invoke } from "../bridge";
import { errorText, programText } from "../errors";
import { T } from "../texts";
import { Button, Section, TextField } from "../ui/controls";
import { showError, showInfo } from "../ui/overlay";
import { recordVideo, RecordingImpossible } from "./share-video";

const CARD_WIDTH = 640;
const CARD_HEIGHT = 360;
const VIDEO_MS = 2000;

const title = signal<string>(T.share.cardTitleDefault);
const line = signal<string>(T.share.cardLineDefault);
const fileName = signal<string>("");
const busy = signal<"image" | "video" | null>(null);
// The part of the video made so far while it is recorded.
const recorded = signal(0);
const lastSaved = signal<string | null>(null);

// The card; `phase` (0..1) moves the accent bar while a video is recorded.
function drawCard(canvas: HTMLCanvasElement, phase: number): void {
  const g = canvas.getContext("2d");
  if (!g) return;
  const bg = g.createLinearGradient(0, 0, CARD_WIDTH, CARD_HEIGHT);
  bg.addColorStop(0, "#1d2b53");
  bg.addColorStop(1, "#3a1f5d");
  g.fillStyle = bg;
  g.fillRect(0, 0, CARD_WIDTH, CARD_HEIGHT);
  g.fillStyle = "#6ee7ff";
  g.fillRect(40 + phase * (CARD_WIDTH - 200), CARD_HEIGHT - 70, 120, 8);
  g.fillStyle = "#ffffff";
  g.font = "bold 44px sans-serif";
  g.fillText(title.value, 40, 120, CARD_WIDTH - 80);
  g.font = "24px sans-serif";
  g.fillStyle = "#d6defa";
  g.fillText(line.value, 40, 180, CARD_WIDTH - 80);
}

async function blobBytes(blob: Blob): Promise<Uint8Array> {
  return new Uint8Array(await blob.arrayBuffer());
}

function pngOf(canvas: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) =>
    canvas.toBlob((b) => (b ? resolve(b) : reject(new Error(T.errors.unknown))), "image/png"),
  );
}

// A few seconds of the card with its bar moving.
async function recordCard(canvas: HTMLCanvasElement) {
  recorded.value = 0;
  try {
    return await recordVideo({
      canvas,
      draw: (t) => drawCard(canvas, t),
      durationMs: VIDEO_MS,
      fps: 30,
      progress: (done) => (recorded.value = done),
    });
  } catch (error) {
    // What the engine says of its recorder is no message for the player.
    throw error instanceof RecordingImpossible ? new Error(T.share.noRecorder) : error;
  } finally {
    drawCard(canvas, 0);
  }
}

async function save(kind: "image" | "video", canvas: HTMLCanvasElement | null): Promise<void> {
  if (!canvas || busy.value) return;
  busy.value = kind;
  try {
    let path: string;
    if (kind === "image") {
      path = await invoke<string>("save_share_image", { fileName: fileName.value, data: await blobBytes(await pngOf(canvas)) });
    } else {
      const video = await recordCard(canvas);
      recorded.value = 1;
      path = await invoke<string>("save_share_video", { fileName: fileName.value, data: await blobBytes(video.blob), format: video.format });
    }
    lastSaved.value = path;
    showInfo(T.share.saved(path));
  } catch (error) {
    // The file was saved but its folder could not be shown: a note, not a failure.
    if (programText(error) === "saved-folder-not-shown") showInfo(errorText(error), 8000);
    else showError(error);
  } finally {
    busy.value = null;
  }
}

export function ShareScreen() {
  const canvas = useRef<HTMLCanvasElement>(null);
  const t = title.value;
  const l = line.value;
  useEffect(() => {
    if (canvas.current && busy.value !== "video") drawCard(canvas.current, 0);
  }, [t, l]);
  return (
    <div class="screen screen-share" data-screen="share">
      <h1 class="screen-title">{T.share.title}</h1>
      <Section title={T.share.card}>
        <canvas ref={canvas} width={CARD_WIDTH} height={CARD_HEIGHT} class="share-card" data-share-card />
        <TextField label={T.share.cardTitle} name="cardTitle" value={t} onChange={(v) => (title.value = v)} />
        <TextField label={T.share.cardLine} name="cardLine" value={l} onChange={(v) => (line.value = v)} />
        <TextField label={T.share.fileName} name="fileName" hint={T.share.fileNameHint} value={fileName.value}
          onChange={(v) => (fileName.value = v)} />
        <div class="screen-actions">
          <Button kind="primary" disabled={busy.value !== null} onClick={() => void save("image", canvas.current)} data-action="save-image">
            {busy.value === "image" ? T.share.saving : T.share.saveImage}
          </Button>
          <Button kind="secondary" disabled={busy.value !== null} onClick={() => void save("video", canvas.current)}
            data-action="save-video">
            {busy.value === "video" ? (recorded.value < 1 ? T.share.recording(recorded.value) : T.share.saving) : T.share.saveVideo}
          </Button>
        </div>
        {lastSaved.value ? (
          <p class="field-hint" data-saved-path>
            {T.share.lastSaved}：{lastSaved.value}
          </p>
        ) : null}
      </Section>
    </div>
  );
}
