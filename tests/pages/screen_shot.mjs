// Pictures of the test display as tsr-screen-shot takes them, read back.
import { readFileSync } from "node:fs";
import { inflateSync } from "node:zlib";

// An unfiltered RGB PNG as tsr-screen-shot writes it.
export function readShot(file) {
  const data = readFileSync(file);
  let at = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (at < data.length) {
    const length = data.readUInt32BE(at);
    const type = data.toString("latin1", at + 4, at + 8);
    const body = data.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") [width, height] = [body.readUInt32BE(0), body.readUInt32BE(4)];
    if (type === "IDAT") idat.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = 1 + width * 3;
  return {
    width,
    height,
    raw,
    rgb(x, y) {
      const i = y * stride + 1 + x * 3;
      return [raw[i], raw[i + 1], raw[i + 2]];
    },
  };
}

// Whether a pixel is within `slack` of a colour written "#rrggbb".
export const near = (rgb, hex, slack = 6) => [1, 3, 5].every((i, k) => Math.abs(rgb[k] - parseInt(hex.slice(i, i + 2), 16)) <= slack);
