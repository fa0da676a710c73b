// The one way a page reaches the program: `invoke` a named command and
// `listen` to named events. Inside the desktop window the messages travel
// through the web view's script message handler; in a plain browser (the
// loopback transport used headless and by tests) over a WebSocket to the
// program that served the page. Both carry the same JSON messages. In the
// window, a message with a file (`data`, a Uint8Array) goes as requests to
// the program's own scheme instead: the file's bytes in parts, then the
// message with "[]" in the file's place.

import { T } from "./texts";

type Incoming =
  | { id: number; ok?: unknown; err?: string }
  | { event: string; payload: unknown };

interface Transport {
  send(id: number, command: string, args: Record<string, unknown>): void;
}

interface Pending {
  resolve(value: unknown): void;
  reject(reason: Error): void;
}

export class CommandError extends Error {
  constructor(readonly command: string, message: string) {
    super(message);
    this.name = "CommandError";
  }
}

type Handler = (payload: unknown) => void;

const pending = new Map<number, Pending>();
const handlers = new Map<string, Set<Handler>>();
let nextId = 1;
let transport: Transport | null = null;

function receive(text: string): void {
  let message: Incoming;
  try {
    message = JSON.parse(text) as Incoming;
  } catch {
    return;
  }
  if ("event" in message) {
    const set = handlers.get(message.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(message.payload);
      } catch (error) {
        console.error(error);
      }
    }
    return;
  }
  const waiting = pending.get(message.id);
  if (!waiting) return;
  pending.delete(message.id);
  if (typeof message.err === "string") waiting.reject(new Error(message.err));
  else waiting.resolve(message.ok ?? null);
}

function failAll(reason: string): void {
  for (const [id, waiting] of pending) {
    pending.delete(id);
    waiting.reject(new Error(reason));
  }
}

interface WebkitHost {
  webkit?: { messageHandlers?: Record<string, { postMessage(text: string): void } | undefined> };
  // Given by the window to its own pages: where files go, and the token.
  __tsrBytes?: { path: string; token: string };
}

// Pieces of the file small enough that the program never holds a part's request beside
// much of the file it builds from them.
const BYTES_PER_PART = 4 << 20;

async function sendWithBytes(channel: { path: string; token: string }, id: number, command: string,
  args: Record<string, unknown>, bytes: Uint8Array): Promise<void> {
  const base = `${location.origin}${channel.path}`;
  const token = encodeURIComponent(channel.token);
  const post = async (what: string, body: BodyInit) => {
    const reply = await fetch(`${base}${what}&token=${token}`, { method: "POST", body });
    if (!reply.ok) throw new Error(`${reply.status}`);
  };
  for (let offset = 0; offset === 0 || offset < bytes.length; offset += BYTES_PER_PART) {
    const part = bytes.subarray(offset, offset + BYTES_PER_PART) as Uint8Array<ArrayBuffer>;
    await post(`bytes?call=${id}&offset=${offset}&total=${bytes.length}`, part);
  }
  // The file's place first, so that its offset is known.
  const rest = { ...args };
  delete rest.data;
  const head = `{"id":${id},"cmd":${JSON.stringify(command)},"args":{"data":`;
  const others = messageText(id, command, rest);
  const members = others.slice(others.indexOf(',"args":{') + 9, -2);
  const text = `${head}[]${members ? "," + members : ""}}}`;
  await post(`call?call=${id}&at=${new TextEncoder().encode(head).length}`, text);
}

function webViewTransport(): Transport | null {
  const host = window as unknown as WebkitHost;
  const handler = host.webkit?.messageHandlers?.tsr;
  if (!handler) return null;
  window.addEventListener("tsr:message", (event) => receive((event as CustomEvent<string>).detail));
  return {
    send(id, command, args) {
      const channel = host.__tsrBytes;
      if (channel && args.data instanceof Uint8Array) {
        sendWithBytes(channel, id, command, args, args.data).catch(() => {
          const waiting = pending.get(id);
          pending.delete(id);
          waiting?.reject(new Error(T.errors.fileNotHandedOver));
        });
        return;
      }
      handler.postMessage(messageText(id, command, args));
    },
  };
}

// The window label and token come from the page address:
// /w/LABEL/PAGE?token=TOKEN
export function loopbackAddress(location: { pathname: string; search: string; host: string }): string | null {
  const match = /^\/w\/([^/]+)\//.exec(location.pathname);
  const token = new URLSearchParams(location.search).get("token");
  if (!match || !token) return null;
  const label = decodeURIComponent(match[1]);
  return `ws://${location.host}/ipc?window=${encodeURIComponent(label)}&token=${encodeURIComponent(token)}`;
}

function loopbackTransport(): Transport {
  const address = loopbackAddress(window.location);
  if (!address) {
    return {
      send() {
        failAll("no connection to the program");
      },
    };
  }
  const socket = new WebSocket(address);
  const queue: string[] = [];
  socket.addEventListener("open", () => {
    for (const text of queue.splice(0)) socket.send(text);
  });
  socket.addEventListener("message", (event) => {
    if (typeof event.data === "string") receive(event.data);
  });
  socket.addEventListener("close", () => failAll("the connection to the program closed"));
  return {
    send(id, command, args) {
      const text = messageText(id, command, args);
      if (socket.readyState === WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === WebSocket.CONNECTING) queue.push(text);
      else failAll("the connection to the program closed");
    },
  };
}

function currentTransport(): Transport {
  if (!transport) transport = webViewTransport() ?? loopbackTransport();
  return transport;
}

const BYTE_TEXTS = Array.from({ length: 256 }, (_, i) => String(i));
const BYTES_PER_PIECE = 1 << 16;

// A byte array as JSON, in one pass over the bytes.
function bytesJson(bytes: Uint8Array): string {
  const pieces: string[] = [];
  const items: string[] = [];
  for (let start = 0; start < bytes.length; start += BYTES_PER_PIECE) {
    const end = Math.min(start + BYTES_PER_PIECE, bytes.length);
    items.length = end - start;
    for (let i = start; i < end; i++) items[i - start] = BYTE_TEXTS[bytes[i]];
    pieces.push(items.join(","));
  }
  return "[" + pieces.join(",") + "]";
}

// The message text; a Uint8Array among the args (a file's bytes) is written
// as an array of numbers without first becoming one.
export function messageText(id: number, command: string, args: Record<string, unknown>): string {
  if (!Object.values(args).some((value) => value instanceof Uint8Array))
    return JSON.stringify({ id, cmd: command, args });
  const members: string[] = [];
  for (const [key, value] of Object.entries(args)) {
    const text = value instanceof Uint8Array ? bytesJson(value) : JSON.stringify(value);
    if (text !== undefined) members.push(JSON.stringify(key) + ":" + text);
  }
  return `{"id":${id},"cmd":${JSON.stringify(command)},"args":{${members.join(",")}}}`;
}

const failureWatchers = new Set<(text: string) => void>();

// Calls `watcher` with the error text of every failed command, before its
// caller sees it: some texts say something about the whole page (a login
// that is gone), whichever command met it.
export function watchFailures(watcher: (text: string) => void): () => void {
  failureWatchers.add(watcher);
  return () => failureWatchers.delete(watcher);
}

// Runs a command; resolves with its JSON reply, rejects with its error text.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, {
      resolve: (value) => resolve(value as T),
      reject: (error) => {
        for (const watcher of [...failureWatchers]) {
          try {
            watcher(error.message);
          } catch (failure) {
            console.error(failure);
          }
        }
        reject(new CommandError(command, error.message));
      },
    });
    currentTransport().send(id, command, args);
  });
}

// Calls `handler` for every event of that name sent to this window. Resolves
// once the program delivers the event here, with the function that stops it.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  let set = handlers.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  const entry = handler as Handler;
  set.add(entry);
  if (first) {
    try {
      await invoke("plugin:event|listen", { event });
    } catch (error) {
      set.delete(entry);
      if (set.size === 0) handlers.delete(event);
      throw error;
    }
  }
  return () => {
    const current = handlers.get(event);
    if (!current || !current.delete(entry)) return;
    if (current.size === 0) {
      handlers.delete(event);
      invoke("plugin:event|unlisten", { event }).catch(() => undefined);
    }
  };
}
