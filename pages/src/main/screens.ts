// The screens of the main window's full frame, in the order of their ids in
// routes.ts. A new screen is its id there and one entry here: the label in
// the side navigation (from texts.ts) and its view component. Screens keep their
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
import { screenIds, type ScreenId } from "./routes";

export interface Screen {
  id: ScreenId;
  label: string;
  view: FunctionComponent;
}

const byId: Record<ScreenId, Omit<Screen, "id">> = {
  translate: { label: T.nav.translate, view: TranslateScreen },
  guide: { label: T.nav.guide, view: GuideScreen },
  devices: { label: T.nav.devices, view: DevicesScreen },
  check: { label: T.nav.check, view: CheckScreen },
  cable: { label: T.nav.cable, view: CableScreen },
  voices: { label: T.nav.voices, view: VoicesScreen },
  settings: { label: T.nav.settings, view: SettingsScreen },
  caption: { label: T.nav.caption, view: CaptionScreen },
  share: { label: T.nav.share, view: ShareScreen },
  esports: { label: T.nav.esports, view: EsportsScreen },
  about: { label: T.nav.about, view: AboutScreen },
};

export const screens: Screen[] = screenIds.map((id) => ({ id, ...byId[id] }));

export function findScreen(id: string): Screen | undefined {
  return screens.find((s) => s.id === id);
}
