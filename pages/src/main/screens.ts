// The screens of the main window's full frame, in navigation order. A new
// screen is one entry here: an id (its address is #/id), the label in the
// side navigation (from texts.ts) and its view component. Screens keep their
// state in signals fed by `invoke` replies and `listen` events; the frame
// grows the window's reveal before any screen is drawn, so a screen may use
// the whole 1180 × 760 minus the title bar and the navigation.
import type { FunctionComponent } from "preact";
import { AboutScreen } from "../screens/about";
import { CaptionScreen } from "../screens/caption";
import { CheckScreen } from "../screens/check";
import { CableScreen } from "../screens/cable";
import { DevicesScreen } from "../screens/devices";
import { EsportsScreen } from "../screens/esports";
import { GuideScreen } from "../screens/guide";
import { SettingsScreen } from "../screens/settings";
import { ShareScreen } from "../screens/share";
import { TranslateScreen } from "../screens/translate";
import { VoicesScreen } from "../screens/voices";
import { T } from "../texts";

export interface Screen {
  id: string;
  label: string;
  view: FunctionComponent;
}

export const screens: Screen[] = [
  { id: "translate", label: T.nav.translate, view: TranslateScreen },
  { id: "guide", label: T.nav.guide, view: GuideScreen },
  { id: "devices", label: T.nav.devices, view: DevicesScreen },
  { id: "check", label: T.nav.check, view: CheckScreen },
  { id: "cable", label: T.nav.cable, view: CableScreen },
  { id: "voices", label: T.nav.voices, view: VoicesScreen },
  { id: "settings", label: T.nav.settings, view: SettingsScreen },
  { id: "caption", label: T.nav.caption, view: CaptionScreen },
  { id: "share", label: T.nav.share, view: ShareScreen },
  { id: "esports", label: T.nav.esports, view: EsportsScreen },
  { id: "about", label: T.nav.about, view: AboutScreen },
];

export function findScreen(id: string): Screen | undefined {
  return screens.find((s) => s.id === id);
}
