/*
 * Runs a speech model through an inference runtime reached by one looked-up symbol and a table of
 * function pointers. The first create_onnx_vad() call sets up the environment that later instances
 * share. Each instance owns its session and three tensors laid over its own arrays, so a frame is
 * scored by writing into those arrays and running the session. The state a run returns is copied
 * back for the next frame, which makes the order of frames matter.
 */
#include "client/translator/onnx_vad.hpp"
#include "common/result.hpp"

#include <array>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tsr {

namespace {

// Opaque runtime objects.
struct OrtEnv;
struct OrtStatus;
struct OrtSession;
struct OrtSessionOptions;
struct OrtValue;
struct OrtMemoryInfo;
struct OrtRunOptions;

using Status = OrtStatus*;

// The entry record and the slots of the function table we call, by number.
struct OrtApiBase {
    const void* (*get_api)(std::uint32_t version);
    const char* (*get_version_string)();
};

constexpr std::uint32_t kApiVersion = 24;

// These are positions in the table for kApiVersion. A wrong number still compiles, but calls some
// other function through the wrong signature.
enum Slot : std::size_t {
    kGetErrorMessage = 2,
    kCreateEnv = 3,
    kCreateSessionFromArray = 8,
    kRun = 9,
    kCreateSessionOptions = 10,
    kSetSessionLogSeverityLevel = 22,
    kSetIntraOpNumThreads = 24,
    kSetInterOpNumThreads = 25,
    kCreateTensorWithDataAsOrtValue = 49,
    kGetTensorMutableData = 51,
    kCreateCpuMemoryInfo = 69,
    kReleaseEnv = 92,
    kReleaseStatus = 93,
    kReleaseMemoryInfo = 94,
    kReleaseSession = 95,
    kReleaseValue = 96,
    kReleaseSessionOptions = 100,
};

constexpr int kLoggingError = 3;
constexpr int kTensorFloat = 1;
constexpr int kTensorInt64 = 7;
constexpr int kAllocatorDevice = 0;
constexpr int kMemTypeDefault = 0;

class Api {
  public:
    explicit Api(const void* table) : table_(static_cast<void* const*>(table)) {}

    // Nothing checks Fn against the entry; the caller must spell out the exact signature of the
    // function in that slot.
    template <class Fn>
    Fn slot(Slot s) const {
        return reinterpret_cast<Fn>(table_[s]);
    }
    // The status's message, releasing it; empty for success.
    std::string take(Status st) const {
        if (!st) return {};
        // The text belongs to the status, so it is copied into a string before the status is
        // released.
        std::string msg = slot<const char* (*)(const OrtStatus*)>(kGetErrorMessage)(st);
        slot<void (*)(OrtStatus*)>(kReleaseStatus)(st);
        return msg.empty() ? "runtime error" : msg;
    }

  private:
    void* const* table_;
};

const OrtApiBase* api_base(const platform::LoadedLibrary& runtime) {
    using GetBase = const OrtApiBase* (*)();
    auto fn = reinterpret_cast<GetBase>(platform::library_symbol(runtime, "OrtGetApiBase"));
    return fn ? fn() : nullptr;
}

// One environment per process, made on first need and kept.
struct Runtime {
    std::optional<Api> api;
    OrtEnv* env = nullptr;
    std::string error;
};

// The outcome of the first call is kept, failure included: later calls get the same table or the
// same error, whichever library they pass. The api field is filled in last, once the environment
// exists, so callers can test it alone to know that both are usable.
const Runtime& runtime_for(const platform::LoadedLibrary& lib) {
    static Runtime rt;
    static std::once_flag once;
    std::call_once(once, [&] {
        const OrtApiBase* base = api_base(lib);
        const void* table = base ? base->get_api(kApiVersion) : nullptr;
        if (!table) {
            rt.error = "inference runtime has no usable function table";
            return;
        }
        Api api(table);
        OrtEnv* env = nullptr;
        Status created;
        {
#if defined(__SANITIZE_ADDRESS__)
            // The runtime keeps 14 bytes from making an environment for the
            // process's life, even once that is released. The leak checker
            // cannot tell this library by name (it is loaded through a
            // descriptor, as our own window module is), so only this call
            // is left out.
            __lsan::ScopedDisabler runtime_keeps;
#endif
            created = api.slot<Status (*)(int, const char*, OrtEnv**)>(kCreateEnv)(kLoggingError, "tessarin", &env);
        }
        auto err = api.take(created);
        if (!err.empty()) {
            rt.error = err;
            return;
        }
        rt.api = api;
        rt.env = env;
    });
    return rt;
}

constexpr std::size_t kContext = 64;
// 64 samples of context and 512 new ones make 576 per run.
constexpr std::size_t kInput = kContext + kVadFrameSamples;
// 256 floats, which must agree with the 2 x 1 x 128 shape given to the state tensor.
constexpr std::size_t kState = 2 * 1 * 128;

class OnnxVad : public LightVad {
  public:
    // Also runs for an instance that create() gave up on halfway, hence the null checks. The
    // tensors go first, while the arrays beneath them still exist.
    ~OnnxVad() override {
        for (auto* v : {input_v_, state_v_, sr_v_}) {
            if (v) api_.slot<void (*)(OrtValue*)>(kReleaseValue)(v);
        }
        if (memory_) api_.slot<void (*)(OrtMemoryInfo*)>(kReleaseMemoryInfo)(memory_);
        if (session_) api_.slot<void (*)(OrtSession*)>(kReleaseSession)(session_);
    }

    // Needs rt.api to be set, which create_onnx_vad() checks. The instance is on the heap from the
    // start, because the tensors keep pointers into its arrays and it must not move afterwards. On
    // an early return its destructor releases whatever had been made by then.
    static tsr::Result<std::unique_ptr<LightVad>> create(const Runtime& rt,
                                                                        std::span<const std::uint8_t> model) {
        const Api& api = *rt.api;
        std::unique_ptr<OnnxVad> vad(new OnnxVad(api));
        OrtSessionOptions* options = nullptr;
        std::string err = api.take(api.slot<Status (*)(OrtSessionOptions**)>(kCreateSessionOptions)(&options));
        if (!err.empty()) return std::unexpected(err);
        // Does nothing once err is set, so the first failure is the one reported and the later
        // settings are skipped.
        auto set_int = [&](Slot s, int v) {
            if (err.empty()) err = api.take(api.slot<Status (*)(OrtSessionOptions*, int)>(s)(options, v));
        };
        set_int(kSetIntraOpNumThreads, 1);
        set_int(kSetInterOpNumThreads, 1);
        set_int(kSetSessionLogSeverityLevel, kLoggingError);
        if (err.empty()) {
            err = api.take(api.slot<Status (*)(const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,
                                               OrtSession**)>(kCreateSessionFromArray)(rt.env, model.data(),
                                                                                       model.size(), options,
                                                                                       &vad->session_));
        }
        // Released before err is looked at, so that the failing path frees the options too.
        api.slot<void (*)(OrtSessionOptions*)>(kReleaseSessionOptions)(options);
        if (!err.empty()) return std::unexpected(err);
        err = api.take(api.slot<Status (*)(int, int, OrtMemoryInfo**)>(kCreateCpuMemoryInfo)(
            kAllocatorDevice, kMemTypeDefault, &vad->memory_));
        if (!err.empty()) return std::unexpected(err);

        // The tensors sit over buffers that live as long as the instance.
        using MakeTensor =
            Status (*)(const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, std::size_t, int, OrtValue**);
        auto make = api.slot<MakeTensor>(kCreateTensorWithDataAsOrtValue);
        static constexpr std::int64_t kInputShape[] = {1, static_cast<std::int64_t>(kInput)};
        static constexpr std::int64_t kStateShape[] = {2, 1, 128};
        // The runtime gets the buffer itself with its size in bytes, here 576 x 4 = 2304, so
        // samples written to input_ later are seen without making a new tensor.
        err = api.take(make(vad->memory_, vad->input_.data(), sizeof(float) * kInput, kInputShape, 2, kTensorFloat,
                            &vad->input_v_));
        if (err.empty()) {
            err = api.take(make(vad->memory_, vad->state_.data(), sizeof(float) * kState, kStateShape, 3,
                                kTensorFloat, &vad->state_v_));
        }
        if (err.empty()) {
            // Zero dimensions make the rate a scalar; the shape pointer is passed merely to fill
            // the argument.
            err = api.take(make(vad->memory_, &vad->sr_, sizeof(std::int64_t), kStateShape, 0, kTensorInt64, &vad->sr_v_));
        }
        if (!err.empty()) return std::unexpected(err);
        return vad;
    }

    // Shifts the context, adds the new samples, runs the session and takes over the returned
    // state. A frame of the wrong length is refused before any buffer changes. When the run fails,
    // state_ keeps its earlier values although input_ already holds the new frame.
    std::optional<float> probability(std::span<const std::int16_t> frame) override {
        if (frame.size() != kVadFrameSamples) return std::nullopt;
        // The context is the tail of the previous input.
        std::copy(input_.end() - kContext, input_.end(), input_.begin());
        // Scales to -1..1: -32768 becomes -1.0 and 16384 becomes 0.5. Writing starts behind the 64
        // context samples.
        for (std::size_t i = 0; i < kVadFrameSamples; ++i) input_[kContext + i] = float(frame[i]) / 32768.0f;

        static const char* const kInputs[] = {"input", "state", "sr"};
        static const char* const kOutputs[] = {"output", "stateN"};
        const OrtValue* inputs[] = {input_v_, state_v_, sr_v_};
        // Null entries ask the runtime to allocate the outputs, which makes this method
        // responsible for releasing them.
        OrtValue* outputs[] = {nullptr, nullptr};
        using Run = Status (*)(OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,
                               std::size_t, const char* const*, std::size_t, OrtValue**);
        std::string err = api_.take(api_.slot<Run>(kRun)(session_, nullptr, kInputs, inputs, 3, kOutputs, 2, outputs));
        std::optional<float> result;
        if (err.empty()) {
            auto data = api_.slot<Status (*)(OrtValue*, void**)>(kGetTensorMutableData);
            void* prob = nullptr;
            void* next = nullptr;
            // Both pointers are needed before anything is taken, so a probability is never
            // returned without its matching state being stored.
            if (api_.take(data(outputs[0], &prob)).empty() && api_.take(data(outputs[1], &next)).empty() && prob &&
                next) {
                result = *static_cast<const float*>(prob);
                // Copied into the array under the state tensor, so the next run reads it as input.
                // This has to happen before the outputs are released below, since next points into
                // one of them.
                std::copy_n(static_cast<const float*>(next), kState, state_.begin());
            }
        }
        for (auto* v : outputs) {
            if (v) api_.slot<void (*)(OrtValue*)>(kReleaseValue)(v);
        }
        return result;
    }

    // Clearing the arrays is enough because the tensors stay bound to them. The tail of input_
    // becomes the next frame's context, so that starts out silent as well.
    void reset() override {
        input_.fill(0);
        state_.fill(0);
    }

  private:
    explicit OnnxVad(const Api& api) : api_(api) {}

    Api api_;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
    std::array<float, kInput> input_{};
    std::array<float, kState> state_{};
    std::int64_t sr_ = 16000;
    OrtValue* input_v_ = nullptr;
    OrtValue* state_v_ = nullptr;
    OrtValue* sr_v_ = nullptr;
};

}  // namespace

tsr::Result<std::unique_ptr<LightVad>> create_onnx_vad(const platform::LoadedLibrary& runtime,
                                                                      std::span<const std::uint8_t> model) {
    const Runtime& rt = runtime_for(runtime);
    // An unset api means the shared setup failed, and rt.error then holds the reason.
    if (!rt.api) return std::unexpected(rt.error);
    return OnnxVad::create(rt, model);
}

// Asks the entry record directly, so it works without creating the environment or needing the
// function table.
std::string onnx_runtime_version(const platform::LoadedLibrary& runtime) {
    const OrtApiBase* base = api_base(runtime);
    const char* v = base ? base->get_version_string() : nullptr;
    return v ? v : "";
}

}  // namespace tsr
