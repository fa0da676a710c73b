// 设备: the microphone, the system's default playback device and the
// headphones, each picked from the program's device lists. Every row says
// what the program knows of the endpoint (the system default, the virtual
// cable, the own driver's send or receive endpoint) and says why an identity
// the program could not establish is unknown, in words.
import { signal } from "@preact/signals";
import { invoke } from "../bridge";
import { identityText } from "../errors";
import {
  devicesKnown,
  inputDevices,
  outputDevices,
  refreshDevices,
  reloadSettings,
  savedSettings,
  type AudioDevice,
} from "../main/state";
import { saveSettings, type Settings } from "../settings";
import { T } from "../texts";
import { Button, Section } from "../ui/controls";
import { showError, showInfo } from "../ui/overlay";

const busy = signal(false);

async function run(work: () => Promise<void>, done?: string): Promise<void> {
  if (busy.value) return;
  busy.value = true;
  try {
    await work();
    if (done) showInfo(done);
  } catch (error) {
    showError(error);
  } finally {
    busy.value = false;
  }
}

// Stores one device name in the settings record.
function choose(key: "micDeviceName" | "headphoneDeviceName", name: string): Promise<void> {
  return run(async () => {
    const base = savedSettings.value ?? (await invoke<Settings>("get_settings"));
    try {
      savedSettings.value = await saveSettings({ ...base, [key]: name });
    } catch (error) {
      // Some failures come after the record was written: show what is stored.
      await reloadSettings();
      throw error;
    }
  }, T.devices.chosen(name));
}

function makeDefault(output: boolean, name: string): Promise<void> {
  return run(async () => {
    await invoke(output ? "set_default_output_audio_device" : "set_default_input_audio_device", { deviceName: name });
    await refreshDevices();
  }, T.devices.defaultSet(name));
}

function Badges(props: { device: AudioDevice; chosen: boolean }) {
  const d = props.device;
  const marks: [string, string][] = [];
  if (props.chosen) marks.push(["chosen", T.devices.badges.chosen]);
  if (d.isDefault) marks.push(["default", T.devices.badges.default]);
  if (d.isVbCable) marks.push(["cable", T.devices.badges.cable]);
  if (d.audioRole === "send") marks.push(["send", T.devices.badges.send]);
  if (d.audioRole === "receive") marks.push(["receive", T.devices.badges.receive]);
  return (
    <span class="device-badges">
      {marks.map(([kind, text]) => (
        <span class={`badge badge-${kind}`} data-badge={kind} key={kind}>
          {text}
        </span>
      ))}
    </span>
  );
}

interface Action {
  label: string;
  name: string;
  run(device: AudioDevice): void;
  // Devices the action is not offered for, with the reason shown instead.
  refuses?(device: AudioDevice): string | null;
}

// The start and the checks refuse a virtual endpoint where the player's own
// microphone or headphones are meant; they are never offered for it.
const physicalOnly = (d: AudioDevice): string | null => (d.isVbCable || d.audioRole ? T.devices.virtualRefused : null);

function DevicePicker(props: { title: string; id: string; devices: AudioDevice[]; chosen?: string; actions: Action[] }) {
  return (
    <Section title={props.title} id={props.id}>
      {props.devices.length === 0 ? (
        <p class="device-empty">{devicesKnown.value ? T.devices.empty : T.loading}</p>
      ) : (
        <ul class="device-list">
          {props.devices.map((d) => (
            <li class="device-row" data-device={d.name} key={`${d.index}:${d.endpointId}`}>
              <div class="device-main">
                <span class="device-name">{d.name}</span>
                <Badges device={d} chosen={props.chosen === d.name} />
              </div>
              {d.identityError ? (
                <p class="device-error" data-identity-error={d.identityError}>
                  {T.devices.identityError(identityText(d.identityError))}
                </p>
              ) : null}
              <div class="device-actions">
                {props.actions.map((a) => {
                  const refused = a.refuses?.(d) ?? null;
                  return refused ? (
                    <span class="device-refused" key={a.name} data-refused={a.name}>{refused}</span>
                  ) : (
                    <Button key={a.name} data-action={a.name} disabled={busy.value} onClick={() => a.run(d)}>
                      {a.label}
                    </Button>
                  );
                })}
              </div>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

export function DevicesScreen() {
  const s = savedSettings.value;
  return (
    <div class="screen screen-devices" data-screen="devices">
      <h1 class="screen-title">{T.devices.title}</h1>
      <div class="device-toolbar">
        <p class="device-note">{T.devices.note}</p>
        <Button kind="primary" data-action="refresh-devices" disabled={busy.value} onClick={() => void run(refreshDevices)}>
          {T.devices.refresh}
        </Button>
      </div>
      <DevicePicker
        title={T.devices.microphone}
        id="devices-microphone"
        devices={inputDevices.value}
        chosen={s?.micDeviceName}
        actions={[
          { label: T.devices.use, name: "use-microphone", run: (d) => void choose("micDeviceName", d.name), refuses: physicalOnly },
          { label: T.devices.makeDefault, name: "default-microphone", run: (d) => void makeDefault(false, d.name) },
        ]}
      />
      <DevicePicker
        title={T.devices.output}
        id="devices-output"
        devices={outputDevices.value}
        actions={[{ label: T.devices.makeDefault, name: "default-output", run: (d) => void makeDefault(true, d.name) }]}
      />
      <DevicePicker
        title={T.devices.headphones}
        id="devices-headphones"
        devices={outputDevices.value}
        chosen={s?.headphoneDeviceName}
        actions={[{ label: T.devices.use, name: "use-headphones", run: (d) => void choose("headphoneDeviceName", d.name), refuses: physicalOnly }]}
      />
    </div>
  );
}
