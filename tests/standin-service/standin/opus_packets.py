"""The Opus uplink packets of "tessarin.audio.v3": header checks and decoding
with libopus (through ctypes), so the stand-in can tell how many 16 kHz
samples a segment really carried.

Packet (little-endian): segment id u64, sequence u32, sample position u32,
pre-skip u16, frame count u8 (1-5), flags u8 (1 first, 2 final), then the
frames, 80 bytes each.
"""
import array
import ctypes
import ctypes.util
import struct

RATE = 16000
FRAME_SAMPLES = 320
FRAME_BYTES = 80
PRE_SKIP = 104
HEADER = struct.Struct("<QIIHBB")
# A tone marker's onset: the first sample this loud.
LOUD = 4096


def first_loud(samples):
    """Index of the first sample at or above LOUD in magnitude, or None."""
    for i, s in enumerate(samples):
        if s >= LOUD or s <= -LOUD:
            return i
    return None

_lib = None


def _opus():
    global _lib
    if _lib is None:
        name = ctypes.util.find_library("opus") or "libopus.so.0"
        lib = ctypes.CDLL(name)
        lib.opus_decoder_create.restype = ctypes.c_void_p
        lib.opus_decoder_create.argtypes = [ctypes.c_int32, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
        lib.opus_decode.restype = ctypes.c_int
        lib.opus_decode.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int32,
                                    ctypes.POINTER(ctypes.c_int16), ctypes.c_int, ctypes.c_int]
        lib.opus_decoder_destroy.restype = None
        lib.opus_decoder_destroy.argtypes = [ctypes.c_void_p]
        _lib = lib
    return _lib


class Segment:
    """One audio segment's packets, decoded as they come."""

    def __init__(self, segment_id):
        self.segment_id = segment_id
        self.next_sequence = 0
        self.frames = 0
        self.decoded = 0
        self.final_position = None
        # Decoded index of the first loud sample (pre-skip included).
        self.onset = None
        err = ctypes.c_int(0)
        self._decoder = _opus().opus_decoder_create(RATE, 1, ctypes.byref(err))
        if not self._decoder or err.value != 0:
            raise RuntimeError(f"opus_decoder_create failed: {err.value}")
        self._pcm = (ctypes.c_int16 * (FRAME_SAMPLES * 6))()

    def close(self):
        if self._decoder:
            _opus().opus_decoder_destroy(self._decoder)
            self._decoder = None

    def __del__(self):
        self.close()

    def add(self, packet):
        """Checks and decodes one packet; returns a fault text or None."""
        if len(packet) < HEADER.size:
            return f"packet of {len(packet)} bytes"
        segment_id, sequence, position, pre_skip, count, flags = HEADER.unpack_from(packet)
        if segment_id != self.segment_id:
            return f"segment {segment_id} inside segment {self.segment_id}"
        if self.final_position is not None:
            return f"packet after the final one in segment {segment_id}"
        if sequence != self.next_sequence:
            return f"sequence {sequence}, expected {self.next_sequence}"
        if not 1 <= count <= 5 or len(packet) != HEADER.size + FRAME_BYTES * count:
            return f"frame count {count} in {len(packet)} bytes"
        first = sequence == 0
        if pre_skip != (PRE_SKIP if first else 0) or bool(flags & 1) != first or flags & ~3:
            return f"header of packet {sequence}: pre-skip {pre_skip}, flags {flags}"
        for i in range(count):
            frame = packet[HEADER.size + FRAME_BYTES * i:HEADER.size + FRAME_BYTES * (i + 1)]
            n = _opus().opus_decode(self._decoder, frame, FRAME_BYTES, self._pcm, FRAME_SAMPLES * 6, 0)
            if n != FRAME_SAMPLES:
                return f"frame {i} of packet {sequence} decoded to {n}"
            if self.onset is None:
                loud = first_loud(array.array("h", bytes(self._pcm)[:2 * n]))
                if loud is not None:
                    self.onset = self.decoded + loud
            self.decoded += n
        self.frames += count
        self.next_sequence += 1
        if flags & 2:
            # The padding only pushes the lookahead out: less than one frame.
            padded = self.frames * FRAME_SAMPLES - PRE_SKIP
            if not padded - FRAME_SAMPLES < position <= padded:
                return f"final position {position} after {self.frames} frames"
            self.final_position = position
        elif position != self.frames * FRAME_SAMPLES:
            return f"position {position} after {self.frames} frames"
        return None

    def samples(self):
        """The input samples the segment carried: decoded, less the pre-skip,
        trimmed to the final position (all decoded ones before it)."""
        decoded = max(self.decoded - PRE_SKIP, 0)
        return decoded if self.final_position is None else min(decoded, self.final_position)
