// The main window's screens by id, in navigation order: the address of each
// is #/id. Kept apart from the screens themselves so that navigating needs no
// screen's code, and a screen may navigate without importing the others.
export const screenIds = [
  "translate",
  "guide",
  "devices",
  "check",
  "cable",
  "voices",
  "settings",
  "caption",
  "share",
  "esports",
  "about",
] as const;

export type ScreenId = (typeof screenIds)[number];

export function isScreenId(id: string): id is ScreenId {
  return (screenIds as readonly string[]).includes(id);
}
