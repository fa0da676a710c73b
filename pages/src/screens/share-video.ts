// The share video: frames of the card encoded by the engine and kept in a
// file type the program's save command takes (WebM or MP4). The engine's
// video encoder (WebCodecs, VP8) is used where it has one, the frames
// written into a WebM file here; otherwise MediaRecorder, in the first type
// the engine says it records. WebKitGTK records nothing through
// MediaRecorder without GStreamer muxers Debian lacks, while its encoder
// works, hence this order.

export interface RecordedVideo {
  blob: Blob;
  format: "webm" | "mp4";
}

export class RecordingImpossible extends Error {}

export interface VideoSource {
  canvas: HTMLCanvasElement;
  // Draws the frame at `t` (0..1) of the video.
  draw(t: number): void;
  durationMs: number;
  fps: number;
  // Called with the part done (0..1) as frames are made.
  progress(done: number): void;
}

export async function recordVideo(source: VideoSource): Promise<RecordedVideo> {
  if (await encoderWorks(source.canvas)) return encodeWebm(source);
  return recordWithMediaRecorder(source);
}

function encoderConfig(canvas: HTMLCanvasElement): VideoEncoderConfig {
  return { codec: "vp8", width: canvas.width, height: canvas.height, bitrate: 2_000_000, framerate: 30 };
}

async function encoderWorks(canvas: HTMLCanvasElement): Promise<boolean> {
  if (typeof VideoEncoder === "undefined" || typeof VideoFrame === "undefined") return false;
  // WebKitGTK's web process ends when its encoder is the first user of its
  // media framework: a media element's question starts the framework first.
  document.createElement("video").canPlayType("video/webm");
  try {
    return (await VideoEncoder.isConfigSupported(encoderConfig(canvas))).supported === true;
  } catch {
    return false;
  }
}

interface EncodedFrame {
  data: Uint8Array;
  ms: number;
  key: boolean;
}

async function encodeWebm(source: VideoSource): Promise<RecordedVideo> {
  const { canvas, fps } = source;
  const frames: EncodedFrame[] = [];
  let failure: unknown = null;
  const encoder = new VideoEncoder({
    output(chunk) {
      const data = new Uint8Array(chunk.byteLength);
      chunk.copyTo(data);
      frames.push({ data, ms: Math.round(chunk.timestamp / 1000), key: chunk.type === "key" });
    },
    error(e) {
      failure = e;
    },
  });
  const count = Math.max(1, Math.round((source.durationMs / 1000) * fps));
  try {
    encoder.configure(encoderConfig(canvas));
    for (let i = 0; i < count && failure === null; i++) {
      source.draw(count === 1 ? 1 : i / (count - 1));
      const frame = new VideoFrame(canvas, { timestamp: Math.round((i * 1_000_000) / fps), duration: Math.round(1_000_000 / fps) });
      encoder.encode(frame, { keyFrame: i % fps === 0 });
      frame.close();
      source.progress((i + 1) / count);
      // The page stays responsive and the progress is drawn.
      if (encoder.encodeQueueSize > 4 || i % 5 === 4) await new Promise((r) => setTimeout(r, 0));
    }
    await encoder.flush();
  } catch (e) {
    failure ??= e;
  } finally {
    if (encoder.state !== "closed") encoder.close();
  }
  if (failure !== null || frames.length === 0) throw new RecordingImpossible(String(failure));
  const durationMs = (count * 1000) / fps;
  return { blob: new Blob(webmFile(frames, canvas.width, canvas.height, durationMs) as BlobPart[], { type: "video/webm" }), format: "webm" };
}

// Types a share video can be saved in, the better first.
const RECORDER_TYPES: [string, RecordedVideo["format"]][] = [
  ["video/webm;codecs=vp9", "webm"],
  ["video/webm;codecs=vp8", "webm"],
  ["video/webm", "webm"],
  ["video/mp4;codecs=avc1", "mp4"],
  ["video/mp4", "mp4"],
];

function recordWithMediaRecorder(source: VideoSource): Promise<RecordedVideo> {
  const { canvas } = source;
  const supported =
    typeof MediaRecorder !== "undefined" && typeof canvas.captureStream === "function"
      ? RECORDER_TYPES.find(([type]) => MediaRecorder.isTypeSupported(type))
      : undefined;
  if (!supported) return Promise.reject(new RecordingImpossible("no recorder type"));
  const [type, format] = supported;
  let stream: MediaStream;
  let recorder: MediaRecorder;
  try {
    stream = canvas.captureStream(source.fps);
    recorder = new MediaRecorder(stream, { mimeType: type });
  } catch (e) {
    return Promise.reject(new RecordingImpossible(String(e)));
  }
  const chunks: Blob[] = [];
  recorder.ondataavailable = (e) => {
    if (e.data.size > 0) chunks.push(e.data);
  };
  return new Promise((resolve, reject) => {
    const started = performance.now();
    let frame = 0;
    const tick = () => {
      const t = Math.min((performance.now() - started) / source.durationMs, 1);
      source.draw(t);
      source.progress(t);
      if (t < 1) frame = requestAnimationFrame(tick);
      else recorder.stop();
    };
    const end = () => {
      cancelAnimationFrame(frame);
      stream.getTracks().forEach((track) => track.stop());
    };
    recorder.onstop = () => {
      end();
      const blob = new Blob(chunks, { type });
      if (blob.size === 0) reject(new RecordingImpossible("the recorder gave no data"));
      else resolve({ blob, format });
    };
    recorder.onerror = (e) => {
      end();
      reject(new RecordingImpossible(String((e as ErrorEvent).error ?? e)));
    };
    try {
      recorder.start(250);
    } catch (e) {
      end();
      reject(new RecordingImpossible(String(e)));
      return;
    }
    tick();
  });
}

// --- WebM (a Matroska subset): EBML header, one segment with its info, one
// VP8 track and clusters of simple blocks.

type Bytes = Uint8Array;

function uintBytes(value: number): Bytes {
  const out: number[] = [];
  do {
    out.unshift(value % 256);
    value = Math.floor(value / 256);
  } while (value > 0);
  return Uint8Array.from(out);
}

// An element size as the shortest EBML variable-length integer.
function sizeBytes(size: number): Bytes {
  for (let length = 1; length <= 8; length++) {
    if (size < 2 ** (7 * length) - 1) {
      const out = new Uint8Array(length);
      let v = size;
      for (let i = length - 1; i >= 0; i--) {
        out[i] = v % 256;
        v = Math.floor(v / 256);
      }
      out[0] |= 1 << (8 - length);
      return out;
    }
  }
  throw new RangeError("element too large");
}

function idBytes(id: number): Bytes {
  return uintBytes(id);
}

function concat(parts: Bytes[]): Bytes {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

function element(id: number, ...body: Bytes[]): Bytes {
  const payload = concat(body);
  return concat([idBytes(id), sizeBytes(payload.length), payload]);
}

const uint = (id: number, value: number) => element(id, uintBytes(value));
const text = (id: number, value: string) => element(id, new TextEncoder().encode(value));
function float64(id: number, value: number): Bytes {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setFloat64(0, value);
  return element(id, b);
}

function simpleBlock(frame: EncodedFrame, clusterMs: number): Bytes {
  const head = new Uint8Array(4);
  head[0] = 0x81; // track 1
  new DataView(head.buffer).setInt16(1, frame.ms - clusterMs);
  head[3] = frame.key ? 0x80 : 0;
  return element(0xa3, head, frame.data);
}

// The file as parts, each cluster its own, so no single copy of the whole
// video is made.
function webmFile(frames: EncodedFrame[], width: number, height: number, durationMs: number): Bytes[] {
  const header = element(
    0x1a45dfa3,
    uint(0x4286, 1),
    uint(0x42f7, 1),
    uint(0x42f2, 4),
    uint(0x42f3, 8),
    text(0x4282, "webm"),
    uint(0x4287, 2),
    uint(0x4285, 2),
  );
  const info = element(0x1549a966, uint(0x2ad7b1, 1_000_000), float64(0x4489, durationMs), text(0x4d80, "tessarin"), text(0x5741, "tessarin"));
  const tracks = element(
    0x1654ae6b,
    element(0xae, uint(0xd7, 1), uint(0x73c5, 1), uint(0x83, 1), text(0x86, "V_VP8"), element(0xe0, uint(0xb0, width), uint(0xba, height))),
  );
  const clusters: Bytes[] = [];
  let start = 0;
  while (start < frames.length) {
    const clusterMs = frames[start].ms;
    let end = start + 1;
    // A new cluster at each key frame, and before a block's time would
    // leave its 16-bit offset.
    while (end < frames.length && !frames[end].key && frames[end].ms - clusterMs < 30_000) end++;
    clusters.push(element(0x1f43b675, uint(0xe7, clusterMs), ...frames.slice(start, end).map((f) => simpleBlock(f, clusterMs))));
    start = end;
  }
  const bodySize = info.length + tracks.length + clusters.reduce((n, c) => n + c.length, 0);
  return [header, idBytes(0x18538067), sizeBytes(bodySize), info, tracks, ...clusters];
}
