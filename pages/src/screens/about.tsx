// About and diagnostics: versions, the web runtime, the developer log, the
// diagnostics upload, feedback and the update check, quit.
import { T } from "../texts";
import { Button, FactList, Section, Switch } from "../ui/controls";
import { copyText, SupportSections } from "./support";
import { devLogEnabled, edition, identity, quitAsked, runtime, runtimeText } from "../main/state";

export function AboutScreen() {
  const id = identity.value;
  const r = runtime.value;
  return (
    <div class="screen" data-screen="about">
      <h1 class="screen-title">{T.about.title}</h1>
      <Section title={T.about.product}>
        <FactList
          label={T.about.product}
          rows={[
            [T.about.product, id?.name ?? T.loading, "name"],
            [T.about.version, id?.version ?? T.loading, "version"],
            [T.about.edition, edition.value ? (T.about.editions[edition.value] ?? edition.value) : T.loading, "edition"],
          ]}
        />
        <Button
          kind="ghost"
          disabled={!id}
          onClick={() => id && void copyText(T.about.versionLine(id.name, id.version, edition.value, runtimeText(r)))}
          data-action="copy-version"
        >
          {T.about.copyVersion}
        </Button>
      </Section>
      <Section title={T.about.runtime}>
        <FactList
          label={T.about.runtime}
          rows={[
            [T.about.runtime, runtimeText(r), "runtime"],
            [T.about.runtimeInstalled, r ? (r.installedVersion ?? T.none) : T.loading, "runtime-installed"],
            [T.about.runtimeTarget, r?.targetVersion ?? T.loading, "runtime-target"],
          ]}
        />
        <Switch
          label={T.about.devLog}
          name="devLog"
          checked={devLogEnabled.value === true}
          disabled
          hint={T.about.devLogReason}
          onChange={() => undefined}
        />
      </Section>
      <SupportSections />
      <div class="screen-actions">
        <Button kind="danger" onClick={() => (quitAsked.value = true)} data-action="about-quit">
          {T.about.quit}
        </Button>
      </div>
    </div>
  );
}
