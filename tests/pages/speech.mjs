// Speech for the page tests, and how to tell it on a recording: spoken WAVs
// from espeak-ng, their samples through sox, and their loudness over time.
import { execFileSync } from "node:child_process";
import { join } from "node:path";

// Speech as a WAV in `dir`, with silence after it, so that a key released
// once the playback ends cuts none of the words.
export function speechWav(dir, name, text) {
  const file = join(dir, `${name}.wav`);
  execFileSync("espeak-ng", ["-w", join(dir, `${name}-bare.wav`), text]);
  execFileSync("sox", [join(dir, `${name}-bare.wav`), file, "pad", "0", "0.6"]);
  return file;
}

// 16-bit mono samples at `rate`.
export function samplesOf(file, rate) {
  const raw = execFileSync("sox", [file, "-r", String(rate), "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", "-"],
    { maxBuffer: 64 << 20 });
  return new Int16Array(raw.buffer, raw.byteOffset, raw.length >> 1);
}

// Samples from the first to the last one louder than the noise floor.
export function spokenSpan(samples) {
  const loud = (s) => Math.abs(s) > 300;
  const first = samples.findIndex(loud);
  if (first < 0) return 0;
  let last = samples.length - 1;
  while (!loud(samples[last])) last--;
  return last - first + 1;
}

// RMS per frame of `ms`.
export function envelope(samples, rate, ms = 10) {
  const n = (rate / 1000) * ms;
  const out = [];
  for (let i = 0; i + n <= samples.length; i += n) {
    let sum = 0;
    for (let j = i; j < i + n; j++) sum += samples[j] * samples[j];
    out.push(Math.sqrt(sum / n));
  }
  return out;
}

export const voicedFrames = (env) => env.filter((v) => v > 300).length;

// The envelope of a speech from its first to its last voiced frame.
export function voicedEnvelope(samples, rate) {
  const env = envelope(samples, rate);
  const loud = (v) => v > 300;
  return env.slice(env.findIndex(loud), env.findLastIndex(loud) + 1);
}
