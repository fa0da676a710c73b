/* The inference runtime library and the voice-activity model, carried as
   they were published (no compression). */
    .section .rodata.tsr_audio_carried, "a"
    .balign 64
    .globl tsr_audio_runtime_begin
tsr_audio_runtime_begin:
    .incbin TSR_AUDIO_RUNTIME_FILE
    .globl tsr_audio_runtime_end
tsr_audio_runtime_end:
    .balign 64
    .globl tsr_vad_model_begin
tsr_vad_model_begin:
    .incbin TSR_VAD_MODEL_FILE
    .globl tsr_vad_model_end
tsr_vad_model_end:
    .section .note.GNU-stack, "", @progbits
