"""The translation service: the uplink policy, the voice-detection
configuration and the translate WebSocket of both channels.

GET  /v1/client/translation-policy   {"audio_uplink": {"revision", "protocol"}, "foreign_streamer"} (bearer checked)
GET  /v1/client/audio-config         the voice-detection configuration (bearer checked)
WSS  /v1/translate/pro/{me|cable}    401 without a valid token; echoes the offered subprotocol;
     sends "session.ready"; pings are answered; raw PCM (v2) frames are counted as 16 kHz samples,
     Opus packets (v3) are checked and decoded and their segment's samples counted;
     a commit with audio gets "text.done" (and on "me" 100 ms speech frames of the text and
     "audio.done"), one without audio "turn.done" "no_text".

POST /__control/translate/config  {"policy", "foreign_streamer", "audio_config", "texts": {"src", "zh"},
     "speech": {"tone_ms", "hz"} (a tone marker spoken in place of the text; null: the text),
     "answer_delay_ms" (the time a turn's translation takes before "text.done")} (any subset)
POST /__control/translate/script  {"channel": "me"|"cable", ...} for the next connections of the channel:
     "refuse" status, "protocol" (the answered value; null: none; a list: one header each),
     "hang" (never answer the handshake), "drop" (close the connection unanswered), "withhold_ready",
     "waiting" N (sent before ready, each "waiting_gap_ms" apart), "on_connect"/"on_ready"/"on_commit" [{"text"} | {"binary_hex"}],
     "close" {"code", "reason", "after_ms", "hold_ms" (how long after the close nothing is read)},
     "no_pong", "count" (connections it serves, default 1); {"channel", "clear": true} drops the
     channel's scripts not used up yet
GET  /__control/translate/turns   {"turns": [...], "violations": [...], "connections": [...]}

Each turn carries its "timing" on the monotonic clock (CLOCK_MONOTONIC, in ns), for latency
measurements: "frames" [[arrival, first sample, samples]] of its audio messages (raw samples, or
decoded ones with the Opus pre-skip), "onset" (the index of its first sample loud enough to be a
tone marker, or null), "started_at" and "commit_at" (arrivals of the speech start and the commit),
"text_done_sent", "speech_sent" (each speech frame, just before it was written) and "done" once
the answer has been sent.
"""
import array
import asyncio
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile
import time

from aiohttp import WSMsgType, web

from standin import auth
from standin.opus_packets import HEADER, Segment, first_loud

DEFAULT_POLICY = {"revision": 1, "protocol": "tessarin.audio.v3"}
DEFAULT_AUDIO_CONFIG = {
    "revision": 1, "start_threshold": 0.5, "continuation_threshold": 0.35, "prefix_padding_ms": 300,
    "silence_duration_ms": 500, "cable_min_voiced_ms": 200, "cable_voiced_threshold": 0.5,
    "me_min_voiced_ms": 100,
}
PROTOCOLS = ("tessarin.audio.v2", "tessarin.audio.v3")


def fresh():
    return {
        "policy": dict(DEFAULT_POLICY),
        "foreign_streamer": False,
        "audio_config": dict(DEFAULT_AUDIO_CONFIG),
        "texts": {"src": "hello there", "zh": "你好"},
        "speech": None,
        "answer_delay_ms": 0,
        "scripts": {"me": [], "cable": []},
        "turns": [],
        "violations": [],
        "connections": [],
        "next_turn": 1,
    }


def _t(request):
    state = request.app["state"]
    if state.translate is None:
        state.translate = fresh()
    return state.translate


def _unauthorized():
    return web.json_response({"detail": "unauthorized"}, status=401)


async def translation_policy(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    t = _t(request)
    return web.json_response({"audio_uplink": t["policy"], "foreign_streamer": t["foreign_streamer"]})


async def audio_config(request):
    if auth.user_of(request) is None:
        return _unauthorized()
    return web.json_response(_t(request)["audio_config"])


def _take_script(t, channel):
    queue = t["scripts"][channel]
    if not queue:
        return {}
    script = queue[0]
    script["count"] = script.get("count", 1) - 1
    if script["count"] <= 0:
        queue.pop(0)
    return script


def _compact_sorted(text):
    try:
        value = json.loads(text)
    except ValueError:
        return False
    return json.dumps(value, separators=(",", ":"), sort_keys=True, ensure_ascii=False) == text


def tone_pcm(tone):
    """24 kHz mono s16le of a sine tone that starts at full height at once."""
    hz = float(tone.get("hz", 1000))
    n = int(24000 * float(tone.get("tone_ms", 500)) / 1000)
    return array.array("h", (int(16000 * math.sin(2 * math.pi * hz * (i + 1) / 24000)) for i in range(n))).tobytes()


def speech_pcm(text):
    """24 kHz mono s16le of the text, by espeak-ng and sox."""
    if not shutil.which("espeak-ng") or not shutil.which("sox"):
        return b"\x01\x00" * 2400
    with tempfile.TemporaryDirectory() as d:
        wav = os.path.join(d, "s.wav")
        raw = os.path.join(d, "s.raw")
        subprocess.run(["espeak-ng", "-w", wav, text], check=True, capture_output=True)
        subprocess.run(["sox", wav, "-r", "24000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw],
                       check=True, capture_output=True)
        with open(raw, "rb") as f:
            return f.read()


async def _send_items(ws, items):
    for item in items or []:
        if "text" in item:
            await ws.send_str(item["text"])
        elif "binary_hex" in item:
            await ws.send_bytes(bytes.fromhex(item["binary_hex"]))


async def translate_ws(request):
    t = _t(request)
    channel = request.match_info["channel"]
    script = _take_script(t, channel)
    record = {
        "channel": channel,
        "query": request.rel_url.raw_query_string,
        "authorization": request.headers.get("Authorization", ""),
        "offered": request.headers.get("Sec-WebSocket-Protocol"),
        "messages": [],
        "pings": [],
    }
    t["connections"].append(record)
    if script.get("hang"):
        await asyncio.sleep(3600)
    if script.get("drop"):
        # At once: a closing TLS transport would still send the error reply
        # that the unanswered request turns into.
        request.transport.abort()
        raise asyncio.CancelledError()
    if auth.user_of(request) is None:
        return _unauthorized()
    if "refuse" in script:
        return web.json_response({"detail": "refused"}, status=int(script["refuse"]))
    offered = record["offered"] or ""
    ws = web.WebSocketResponse(autoping=False, max_msg_size=64 * 1024 * 1024)
    answered = script["protocol"] if "protocol" in script else offered
    values = answered if isinstance(answered, list) else ([] if answered is None else [answered])
    for value in values:
        ws.headers.add("Sec-WebSocket-Protocol", value)
    await ws.prepare(request)
    protocol = offered if offered in PROTOCOLS else None

    ready = False
    samples = 0
    timing = None  # of the turn under way
    turn_started = False
    segment = None  # the open Opus segment
    last_segment_id = 0

    async def send_ready():
        nonlocal ready
        for _ in range(int(script.get("waiting", 0))):
            await ws.send_str(json.dumps({"type": "session.waiting"}))
            await asyncio.sleep(script.get("waiting_gap_ms", 0) / 1000)
        if not script.get("withhold_ready"):
            await ws.send_str(json.dumps({"type": "session.ready"}))
            ready = True
            await _send_items(ws, script.get("on_ready"))

    async def close_later(close):
        await asyncio.sleep(close.get("after_ms", 0) / 1000)
        # Only the frame: the handler reads the client's answer.
        await ws._writer.close(int(close["code"]), close.get("reason", "").encode())
        if close.get("hold_ms"):
            # Reads nothing meanwhile: the client's answer and its TLS
            # shutdown wait unread.
            request.transport.pause_reading()
            try:
                await asyncio.sleep(close["hold_ms"] / 1000)
            finally:
                request.transport.resume_reading()

    tasks = []
    await _send_items(ws, script.get("on_connect"))
    tasks.append(asyncio.ensure_future(send_ready()))
    if "close" in script:
        tasks.append(asyncio.ensure_future(close_later(script["close"])))

    def drop_segment():
        nonlocal segment
        if segment is not None:
            segment.close()
        segment = None

    def opus_packet(data):
        nonlocal segment, last_segment_id
        if len(data) < HEADER.size:
            return f"packet of {len(data)} bytes"
        segment_id = HEADER.unpack_from(data)[0]
        if segment is None or segment.segment_id != segment_id:
            if segment_id <= last_segment_id:
                return f"segment {segment_id} after segment {last_segment_id}"
            drop_segment()
            segment = Segment(segment_id)
            last_segment_id = segment_id
        return segment.add(data)

    def segment_samples(value):
        """The samples of the segment a v3 commit names."""
        named = value.get("audio_segment_id")
        if segment is None or named != segment.segment_id:
            t["violations"].append(f"{channel}: commit of segment {named} without its audio")
            return 0
        if segment.final_position is None:
            t["violations"].append(f"{channel}: commit of segment {named} before its final packet")
        return segment.samples()

    def turn_timing():
        nonlocal timing
        if timing is None:
            timing = {"frames": [], "onset": None, "started_at": None, "commit_at": None,
                      "text_done_sent": None, "speech_sent": [], "done": False}
        return timing

    async def finish_turn(seq):
        nonlocal samples, turn_started, timing
        this = turn_timing()
        timing = None
        t["turns"].append({"channel": channel, "protocol": protocol, "client_turn_seq": seq, "samples": samples,
                           "timing": this})
        await _send_items(ws, script.get("on_commit"))
        if samples == 0:
            await ws.send_str(json.dumps({"type": "turn.done", "result": "no_text", "client_turn_seq": seq}))
        else:
            turn_id = f"turn-{t['next_turn']}"
            t["next_turn"] += 1
            if t["answer_delay_ms"]:
                await asyncio.sleep(t["answer_delay_ms"] / 1000)
            texts = t["texts"]
            this["text_done_sent"] = time.monotonic_ns()
            await ws.send_str(json.dumps({"type": "text.done", "turn_id": turn_id, "client_turn_seq": seq,
                                          "src": texts["src"], "zh": texts["zh"],
                                          "server_sent_at_ms": int(time.time() * 1000)}))
            if channel == "me":
                if t["speech"]:
                    pcm = tone_pcm(t["speech"])
                else:
                    pcm = await asyncio.get_running_loop().run_in_executor(None, speech_pcm, texts["src"])
                for index, start in enumerate(range(0, len(pcm), 4800)):
                    this["speech_sent"].append(time.monotonic_ns())
                    await ws.send_bytes(struct.pack("<qq", seq, index) + pcm[start:start + 4800])
                await ws.send_str(json.dumps({"type": "audio.done", "turn_id": turn_id, "client_turn_seq": seq}))
        this["done"] = True
        samples = 0
        turn_started = False

    try:
        async for msg in ws:
            arrived = time.monotonic_ns()
            if msg.type == WSMsgType.PING:
                record["pings"].append(msg.data.hex())
                if not script.get("no_pong"):
                    await ws.pong(msg.data)
                continue
            if msg.type == WSMsgType.BINARY:
                record["messages"].append({"binary": len(msg.data)})
                if not ready:
                    t["violations"].append(f"{channel}: binary data before ready")
                this = turn_timing()
                if protocol == "tessarin.audio.v2":
                    pcm = array.array("h", msg.data[:len(msg.data) // 2 * 2])
                    if this["onset"] is None and (loud := first_loud(pcm)) is not None:
                        this["onset"] = samples + loud
                    this["frames"].append([arrived, samples, len(pcm)])
                    samples += len(pcm)
                elif protocol == "tessarin.audio.v3":
                    was = segment
                    before = segment.decoded if segment is not None else 0
                    fault = opus_packet(msg.data)
                    if fault:
                        t["violations"].append(f"{channel}: bad packet: {fault}")
                    elif segment is not None:
                        if segment is not was:
                            before = 0
                        this["frames"].append([arrived, before, segment.decoded - before])
                        this["onset"] = segment.onset
                continue
            if msg.type != WSMsgType.TEXT:
                break
            record["messages"].append({"text": msg.data})
            if not ready:
                t["violations"].append(f"{channel}: text before ready")
            if not _compact_sorted(msg.data):
                t["violations"].append(f"{channel}: JSON not compact or unsorted: {msg.data}")
                continue
            value = json.loads(msg.data)
            kind = value.get("type")
            if protocol == "tessarin.audio.v3" and "audio_segment_id" not in value:
                t["violations"].append(f"{channel}: control message without its segment: {msg.data}")
            if kind == "client.speech_started":
                turn_timing()["started_at"] = arrived
            if kind in ("input_audio_buffer.commit", "client.ptt_commit"):
                turn_timing()["commit_at"] = arrived
                if protocol == "tessarin.audio.v3":
                    samples = segment_samples(value)
                    drop_segment()
                await finish_turn(value.get("client_turn_seq"))
            elif kind == "input_audio_buffer.clear":
                samples = 0
                timing = None
                drop_segment()
    finally:
        drop_segment()
        for task in tasks:
            task.cancel()
        record["closed"] = True
    return ws


async def control_config(request):
    t = _t(request)
    payload = await request.json()
    for key in ("policy", "foreign_streamer", "audio_config", "texts", "speech", "answer_delay_ms"):
        if key in payload:
            t[key] = payload[key]
    return web.json_response({})


async def control_script(request):
    t = _t(request)
    payload = await request.json()
    channel = payload.pop("channel")
    if payload.get("clear"):
        t["scripts"][channel].clear()
    else:
        t["scripts"][channel].append(payload)
    return web.json_response({})


async def control_turns(request):
    t = _t(request)
    return web.json_response({"turns": t["turns"], "violations": t["violations"], "connections": t["connections"]})


def register(app, state):
    app.router.add_get("/v1/client/translation-policy", translation_policy)
    app.router.add_get("/v1/client/audio-config", audio_config)
    app.router.add_get("/v1/translate/pro/{channel:me|cable}", translate_ws)
    app.router.add_post("/__control/translate/config", control_config)
    app.router.add_post("/__control/translate/script", control_script)
    app.router.add_get("/__control/translate/turns", control_turns)
