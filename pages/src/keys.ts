// Key names as the program shows them (the labels `capture_ptt_key` replies
// with), so that a binding loaded from the settings reads the same as one
// just captured, and a typed name maps back to its virtual-key code.
import { T } from "./texts";

const named: Record<number, string> = {
  4: "鼠标中键",
  5: "Mouse4",
  6: "Mouse5",
  8: "Backspace",
  9: "Tab",
  13: "Enter",
  16: "Shift",
  17: "Ctrl",
  18: "Alt",
  32: "Space",
  33: "PageUp",
  34: "PageDown",
  35: "End",
  36: "Home",
  37: "Left",
  38: "Up",
  39: "Right",
  40: "Down",
  45: "Insert",
  46: "Delete",
  106: "Num *",
  107: "Num +",
  108: "Num Sep",
  109: "Num -",
  110: "Num .",
  111: "Num /",
  186: ";",
  187: "=",
  188: ",",
  189: "-",
  190: ".",
  191: "/",
  192: "`",
  219: "[",
  220: "\\",
  221: "]",
  222: "'",
  226: "\\",
};

export function keyName(vk: number): string {
  if (vk === 0) return T.keys.unbound;
  if (named[vk]) return named[vk];
  if ((vk >= 48 && vk <= 57) || (vk >= 65 && vk <= 90)) return String.fromCharCode(vk);
  if (vk >= 96 && vk <= 105) return `Num ${vk - 96}`;
  if (vk >= 112 && vk <= 135) return `F${vk - 111}`;
  return `VK 0x${vk.toString(16).toUpperCase().padStart(2, "0")}`;
}

// The code of a typed key name, case-insensitive; null when unknown.
export function keyCode(name: string): number | null {
  const wanted = name.trim().toLowerCase();
  if (!wanted) return null;
  const hex = /^vk 0x([0-9a-f]{1,2})$/.exec(wanted);
  if (hex) return parseInt(hex[1], 16) || null;
  for (let vk = 1; vk < 256; vk++) {
    if (vk === 226) continue; // the second backslash key; 220 answers "\"
    if (keyName(vk).toLowerCase() === wanted) return vk;
  }
  return null;
}

export const MOD_CTRL = 1;
export const MOD_ALT = 2;
export const MOD_SHIFT = 4;

const modifierNames: [number, string][] = [
  [MOD_CTRL, "Ctrl"],
  [MOD_ALT, "Alt"],
  [MOD_SHIFT, "Shift"],
];

// "Ctrl + Shift + S" for a key with modifier bits, as the program labels it.
export function hotkeyName(vk: number, modifiers: number): string {
  if (vk === 0) return T.keys.unbound;
  const parts = modifierNames.filter(([bit]) => modifiers & bit).map(([, name]) => name);
  return [...parts, keyName(vk)].join(" + ");
}

// Reads "Ctrl + Shift + S" (blanks optional); null when it is not a key
// with known modifiers. The program checks what it allows on save.
export function parseHotkey(text: string): { vk: number; modifiers: number } | null {
  const tokens = text.split("+").map((t) => t.trim());
  // "Num +" and "+" itself hold the separator: rejoin a trailing empty part.
  while (tokens.length > 1 && tokens[tokens.length - 1] === "") {
    tokens.pop();
    tokens[tokens.length - 1] = `${tokens[tokens.length - 1]} +`.trim();
  }
  const keyToken = tokens.pop() ?? "";
  let modifiers = 0;
  for (const token of tokens) {
    const found = modifierNames.find(([, name]) => name.toLowerCase() === token.toLowerCase());
    if (!found || modifiers & found[0]) return null;
    modifiers |= found[0];
  }
  const vk = keyCode(keyToken);
  return vk === null ? null : { vk, modifiers };
}
