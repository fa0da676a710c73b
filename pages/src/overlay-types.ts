// The records the windows around the caption receive from the program.

export interface SubtitleDesign {
  theme: string;
  width: number;
  scale: number;
  opacity: number;
  ink: string;
  meInk: string;
  original: boolean;
  showTeam: boolean;
  showMe: boolean;
  showLabels: boolean;
  brandStyle: string;
  fontId: string;
  effectStrength: number;
}

export interface HistoryRow {
  primary: string;
  secondary: string;
  tag: string;
}

export interface HistoryOverlay {
  design: SubtitleDesign | null;
  enabled: boolean;
  rows: HistoryRow[];
  fontId: string;
  scale: number;
  marginX: number;
  marginY: number;
  spacing: number;
  tagWidth: number;
  radius: number;
  background: string;
  color: string;
  secondaryColor: string;
  tagColor: string;
  insetX: number;
  insetY: number;
}

export type UpperView = "hidden" | "history" | "screenshot";

export interface ScreenshotView {
  view: UpperView;
  width: number;
  scale: number;
  requestId: string;
  pending: boolean;
  hasResult: boolean;
  translateVkCode: number;
  translateModifiers: number;
  items: { sender: string | null; translation: string }[];
  message: string;
}

export interface SetupState {
  resizable: boolean;
  running: boolean;
  width: number | null;
  scale: number | null;
  toolbar: string;
  caption: { left: number; top: number; width: number; height: number; scale: number } | null;
  design: SubtitleDesign | null;
}

export interface LiveView {
  design: SubtitleDesign;
  leftSide: boolean;
  railTop: number;
  paintMargin: number;
}

export const themeIds = [
  "neon", "holo", "cozy", "glass", "pixel", "comic", "paper", "radio", "gummy", "prism",
  "jelly", "sweep", "comet", "aurora", "signal", "glitch", "tactical", "typecard", "broadcast", "stickerpop",
];
export const fontIds = ["system", "notosanssc", "zcoolkuaile", "mashanzheng", "zcoolxiaowei", "zcoolqingkehuangyou"];
