// Writes the seed corpora of the fuzz targets with the project's own
// encoders: fuzz_seeds <folder> puts one file per seed in <folder>/<target>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/settings/json_form.hpp"
#include "client/settings/record.hpp"
#include "common/json.hpp"
#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"

namespace fs = std::filesystem;

namespace {

using namespace tsr;

std::vector<Request> requests() {
    SubtitleEvent bare;
    bare.kind = "subtitle_clear";
    bare.source = "me";
    RenderSettings fixed = testing::sample_render_settings();
    fixed.overlay_fixed_height = 512;
    return {
        {1, command::Initialize{kSubtitleProtocolNumber, std::string(kSubtitleProtocolVersion),
                                testing::sample_render_settings()}},
        {2, command::Design{testing::sample_design()}},
        {3, command::Settings{fixed}},
        {4, command::ValidateFixed{fixed, std::nullopt}},
        {0, command::Translation{testing::sample_final_subtitle()}},
        {0, command::Translation{bare}},
        {5, command::Show{true}},
        {6, command::BeginTranslation{}},
        {0, command::ToggleLock{}},
        {7, command::LiveEdit{LiveEditStyle{testing::sample_design()}}},
        {8, command::LiveEdit{LiveEditScale{115}}},
        {9, command::Hover{false}},
        {10, command::Setup{SetupMode{true}}},
        {11, command::RevealSetup{}},
        {12, command::SetupGeometry{{900, 85}}},
        {13, command::ResetPosition{}},
        {14, command::RestorePosition{{-1920, 1040}}},
        {0, command::Shutdown{}},
    };
}

std::vector<Event> events() {
    HistoryOverlay history;
    history.design = testing::sample_design();
    history.enabled = true;
    history.rows = {{"转 B", "Rotate to B", "队友"}};
    history.font_id = "notosanssc";
    history.scale = 1.1f;
    return {
        event::Reply{1, {}},
        event::Reply{2, std::unexpected(std::string("字幕样式参数无效。"))},
        event::State{true},
        event::SetupGeometry{{640, 110}},
        event::LiveTools{testing::sample_design()},
        event::LiveSaved{testing::sample_design()},
        event::LiveFrame{{0, 0, 640, 160}},
        event::CaptionPressed{-5, 1000, 1.25},
        event::History{history},
        event::Bounds{{-1920, 0, 1920, 1080, 1.5}},
        event::PositionChanged{{100, 1040}},
        event::Action{RendererAction::StopTranslation},
        event::Fault{"字幕通信消息无效。"},
    };
}

class Corpus {
  public:
    Corpus(const fs::path& root, const char* target) : dir_(root / target) { fs::create_directories(dir_); }
    void add(const std::string& bytes) {
        std::ofstream(dir_ / ("seed-" + std::to_string(++n_)), std::ios::binary) << bytes;
    }

  private:
    fs::path dir_;
    int n_ = 0;
};

std::string frame(const std::string& body) { return make_subtitle_frame(body).value(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    Corpus pipe_request(root, "pipe_request"), pipe_event(root, "pipe_event"), json_text(root, "json"),
        settings(root, "settings"), log(root, "log"), service_reply(root, "service_reply"),
        service_text(root, "service_text");

    std::string all_requests;
    for (const auto& r : requests()) {
        const std::string body = encode_request(r);
        pipe_request.add(frame(body));
        json_text.add(body);
        all_requests += frame(body);
    }
    pipe_request.add(all_requests);
    std::string all_events;
    for (const auto& e : events()) {
        const std::string body = encode_event(e);
        pipe_event.add(frame(body));
        json_text.add(body);
        all_events += frame(body);
    }
    pipe_event.add(all_events);

    for (bool streamer : {false, true}) {
        settings.add(settings_file_text(default_settings(streamer)));
        settings.add(serialize_settings(default_settings(streamer)));
    }
    settings.add(R"({"x":-1920,"bottom":1040})");
    settings.add("[100,900]");
    json_text.add(settings_file_text(default_settings(false)));

    log.add("Authorization: Bearer abc.def request failed");
    log.add(R"(reply {"access_token":"t","refresh_token":"r","access_expires_in":900})");
    log.add("callback https://h/cb?x=1&access_token=abc done");
    log.add(R"([{"level":"error","event":"page","arguments":["a"],"message":"m","frames":[{"file":"app.js","line":3,"column":9}]}])");

    service_reply.add(std::string(1, '\0') +
                      R"({"access_token":"a","refresh_token":"r","access_expires_in":900})");
    service_reply.add(std::string(1, '\3') + R"({"detail":"INVALID_CREDENTIALS"})");
    service_reply.add(std::string(1, '\10') + R"({"detail":[{"loc":["body","name"],"msg":"too long"}]})");
    service_reply.add(std::string(1, '\11') + R"({"detail":"RATE_LIMITED","retry_after_seconds":30})");

    // Channel byte: 0 cable, 1 me, 2 me_anchor; +4 with push-to-talk turns.
    service_text.add(std::string(1, '\0') + R"({"type":"session.ready"})");
    service_text.add(std::string(1, '\5') +
                     R"({"type":"text.batch","items":[{"type":"text.partial","client_turn_seq":3,"turn_id":"t1",)"
                     R"("src":"hi","zh":"嗨"},{"type":"text.done","client_turn_seq":3,"turn_id":" t1 ","src":"hi",)"
                     R"("zh":"嗨","server_sent_at_ms":1}]})");
    service_text.add(std::string(1, '\6') + R"({"type":"turn.done","result":"no_text","client_turn_seq":3})");
    service_text.add(std::string(1, '\0') + R"({"type":"error","code":"RATE_LIMITED","reason":"WS_RECONNECT_LIMIT:p"})");
    service_text.add(std::string(1, '\1') + R"({"type":"text.clear","client_turn_seq":2,"turn_id":"x"})");
    return 0;
}
