// A caption theme as a tile that can be chosen: a small card in the
// theme's colour with sample lines in the ink the theme comes with.
import { themeLooks } from "../caption-design";
import { T } from "../texts";

export function ThemeTile(props: { theme: string; chosen: boolean; compact?: boolean; disabled?: boolean; onChoose(): void }) {
  const look = themeLooks[props.theme];
  const name = T.subtitleSetup.themes[props.theme] ?? props.theme;
  return (
    <button type="button" role="radio" aria-checked={props.chosen} class={`theme-tile${props.compact ? " theme-tile-compact" : ""}`}
      data-theme={props.theme} disabled={props.disabled} onClick={props.onChoose}>
      <span class="theme-card" style={{ background: look.card }} aria-hidden="true">
        <span class="theme-line" style={{ color: look.ink }}>{props.compact ? T.caption.sampleShort : T.caption.sampleTeam}</span>
        {props.compact ? null : <span class={`theme-line${look.meCard ? " theme-line-card" : ""}`} style={{ color: look.meInk, background: look.meCard }}>{T.caption.sampleMe}</span>}
      </span>
      <span class="theme-name">{name}</span>
    </button>
  );
}
