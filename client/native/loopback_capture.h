/* Application and system loopback capture, and the list of applications a
 * user can pick as a source, behind a plain C interface: results are
 * HRESULTs (0 on success), strings are NUL-terminated UTF-16, and captured
 * audio reaches a callback with the caller's user pointer. No exception
 * crosses this interface. */
#ifndef TSR_CLIENT_NATIVE_LOOPBACK_CAPTURE_H
#define TSR_CLIENT_NATIVE_LOOPBACK_CAPTURE_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#include <uchar.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results this module produces itself. */
#define TSR_LOOPBACK_UNSUPPORTED ((int32_t)1)
#define TSR_E_PENDING ((int32_t)0x8000000A)
#define TSR_E_OUTOFMEMORY ((int32_t)0x8007000E)
#define TSR_E_FAIL ((int32_t)0x80004005)
#define TSR_E_NOTIMPL ((int32_t)0x80004001)
#define TSR_E_NOT_SUPPORTED ((int32_t)0x80070032)
#define TSR_E_TIMEOUT ((int32_t)0x800705B4)
#define TSR_E_PROCESS_NOT_FOUND ((int32_t)0x80070490)
#define TSR_E_PROCESS_ENDED ((int32_t)0x8007042B)
#define TSR_E_UNSUPPORTED_FORMAT ((int32_t)0x88890008)

typedef struct LoopbackSession LoopbackSession;

/* On the capture thread. With samples: frames × channels interleaved floats,
 * valid during the call; flags bit 0 discontinuity, bit 1 silent, bit 2
 * timestamp error; age in nanoseconds since the first frame was captured.
 * With null samples: the capture ended with the HRESULT in place of the
 * flags, every other argument 0; sent at most once. */
typedef void (*LoopbackPacketCallback)(void* user, const float* samples, uint32_t frames, uint32_t rate,
                                       uint16_t channels, int32_t flags_or_hresult, uint64_t age_ns);

/* On the caller's thread, once per process; pointers valid during the call. */
typedef void (*ProcessEntryCallback)(void* context, uint32_t pid, uint64_t creation_time, const char16_t* exe_name,
                                     const char16_t* window_title, const uint8_t* png, size_t png_length);

/* 0 when per-application capture works, 1 when the system is too old. */
int32_t probe_process_loopback(void);
uint32_t get_windows_build_number(void);
int32_t enumerate_audio_source_processes(void* context, ProcessEntryCallback callback, bool windows_only);
/* pid 0 captures the default playback device. *out is set only on 0. */
int32_t start_loopback_capture(uint32_t pid, uint64_t creation_time, void* user, LoopbackPacketCallback callback,
                               LoopbackSession** out);
/* Stops and frees; null is allowed. Never from inside the packet callback. */
void stop_loopback_capture(LoopbackSession* session);

#ifdef __cplusplus
}
#endif

#endif
