// The about screen's service part: the diagnostics upload, the feedback form
// and the update check. Uploads and feedback need a signed-in session; the
// program's refusal text is shown as it comes.
import { signal } from "@preact/signals";
import { invoke } from "../bridge";
import { T } from "../texts";
import { Button, FactList, Section, Select, TextArea, TextField } from "../ui/controls";
import { showError, showInfo } from "../ui/overlay";
import { runtime, type RuntimeStatus } from "../main/state";

export interface UpdateInfo {
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: { url?: unknown } & Record<string, unknown>;
  rid: number;
}

const busy = signal<string | null>(null);
const diagnosticId = signal<string | null>(null);
const feedbackKind = signal("bug");
const feedbackText = signal("");
const feedbackContact = signal("");
const feedbackError = signal<string | null>(null);
// undefined: not checked yet; null: no newer version.
const update = signal<UpdateInfo | null | undefined>(undefined);

async function run(name: string, work: () => Promise<void>): Promise<void> {
  if (busy.value) return;
  busy.value = name;
  try {
    await work();
  } catch (error) {
    showError(error);
  } finally {
    busy.value = null;
  }
}

export function copyText(text: string): Promise<void> {
  return run("copy", async () => {
    await invoke("write_clipboard_text", { text });
    showInfo(T.support.copied);
  });
}

export function openLink(url: string): Promise<void> {
  return run("link", () => invoke("open_external_link", { url }).then(() => undefined));
}

function uploadDiagnostics(): Promise<void> {
  return run("upload", async () => {
    diagnosticId.value = await invoke<string>("upload_diagnostics");
    showInfo(T.support.uploaded);
  });
}

function submitFeedback(): Promise<void> {
  const content = feedbackText.value.trim();
  if (!content) {
    feedbackError.value = T.support.feedbackEmpty;
    return Promise.resolve();
  }
  feedbackError.value = null;
  return run("feedback", async () => {
    const payload: Record<string, string> = { category: feedbackKind.value, content };
    const contact = feedbackContact.value.trim();
    if (contact) payload.contact = contact;
    await invoke("submit_feedback", { payload });
    feedbackText.value = "";
    showInfo(T.support.feedbackSent);
  });
}

function repairRuntime(): Promise<void> {
  return run("repair", async () => {
    // Answers once the repair window has closed, with the status then.
    runtime.value = await invoke<RuntimeStatus>("repair_webview_runtime");
    showInfo(T.support.runtimeRepaired);
  });
}

function checkUpdate(): Promise<void> {
  return run("update", async () => {
    update.value = await invoke<UpdateInfo | null>("check_app_update", { timeout: 15000 });
  });
}

// The verified package goes to the installer, and the program ends; the
// installer starts it again once the update is in.
function installUpdate(rid: number): Promise<void> {
  return run("install", async () => {
    await invoke("plugin:updater|download_and_install", { rid });
    showInfo(T.support.installStarted);
  });
}

function UpdateResult() {
  const u = update.value;
  if (u === undefined) return null;
  if (u === null)
    return (
      <p class="note" data-update="none">
        {T.support.upToDate}
      </p>
    );
  const url = typeof u.rawJson.url === "string" ? u.rawJson.url : null;
  return (
    <div data-update="found" data-rid={u.rid}>
      <FactList
        label={T.support.updateFound}
        rows={[
          [T.support.currentVersion, u.currentVersion, "current-version"],
          [T.support.newVersion, u.version, "new-version"],
          [T.support.published, u.date ? T.support.date(u.date) : T.none, "published"],
        ]}
      />
      <p class="note update-notes" data-update-notes>
        {u.body ?? T.support.noNotes}
      </p>
      <Button kind="primary" onClick={() => void installUpdate(u.rid)} data-action="install-update" disabled={busy.value !== null}>
        {busy.value === "install" ? T.support.installing : T.support.install}
      </Button>
      {url ? (
        <Button onClick={() => void openLink(url)} data-action="open-update-page" disabled={busy.value !== null}>
          {T.support.openDownload}
        </Button>
      ) : null}
    </div>
  );
}

export function SupportSections() {
  const working = busy.value !== null;
  return (
    <>
      <Section title={T.support.runtime}>
        <p class="note">{T.support.runtimeNote}</p>
        <Button onClick={() => void repairRuntime()} disabled={working} data-action="repair-runtime">
          {busy.value === "repair" ? T.support.repairingRuntime : T.support.repairRuntime}
        </Button>
      </Section>
      <Section title={T.support.diagnostics}>
        <p class="note">{T.support.diagnosticsNote}</p>
        <Button onClick={() => void uploadDiagnostics()} disabled={working} data-action="upload-diagnostics">
          {busy.value === "upload" ? T.support.uploading : T.support.upload}
        </Button>
        {diagnosticId.value ? (
          <p class="note" data-diagnostic-id={diagnosticId.value}>
            {T.support.diagnosticId(diagnosticId.value)}{" "}
            <Button kind="ghost" onClick={() => void copyText(diagnosticId.value!)} data-action="copy-diagnostic-id">
              {T.support.copy}
            </Button>
          </p>
        ) : null}
      </Section>
      <Section title={T.support.feedback}>
        <Select
          label={T.support.feedbackKind}
          name="feedbackKind"
          value={feedbackKind.value}
          options={Object.entries(T.support.kinds)}
          onChange={(v) => (feedbackKind.value = v)}
        />
        <TextArea
          label={T.support.feedbackText}
          name="feedbackText"
          value={feedbackText.value}
          error={feedbackError.value}
          onChange={(v) => (feedbackText.value = v)}
        />
        <TextField
          label={T.support.contact}
          name="feedbackContact"
          value={feedbackContact.value}
          hint={T.support.contactHint}
          onChange={(v) => (feedbackContact.value = v)}
        />
        <Button kind="primary" onClick={() => void submitFeedback()} disabled={working} data-action="submit-feedback">
          {busy.value === "feedback" ? T.support.sending : T.support.send}
        </Button>
      </Section>
      <Section title={T.support.update}>
        <Button onClick={() => void checkUpdate()} disabled={working} data-action="check-update">
          {busy.value === "update" ? T.support.checking : T.support.check}
        </Button>
        <UpdateResult />
      </Section>
    </>
  );
}
