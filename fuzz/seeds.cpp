// Writes the seed corpora of the fuzz targets with the project's own
// encoders: fuzz_seeds <folder> puts one file per seed in <folder>/<target>/.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <archive.h>
#include <archive_entry.h>

#include "client/auth/account_rules.hpp"
#include "client/auth/credentials.hpp"
#include "client/settings/json_form.hpp"
#include "client/settings/record.hpp"
#include "common/json.hpp"
#include "common/subtitle_protocol.hpp"
#include "common/testing/subtitle_samples.hpp"
#include "client/vb_cable/marker.hpp"
#include "runtime/repair_progress.hpp"
#include "setup/carried.hpp"
#include "setup/package/payload.hpp"
#include "setup/package/trailer.hpp"

namespace fs = std::filesystem;

namespace {

using namespace tsr;

// Sample requests in the order main() encodes them. Translation, ToggleLock and Shutdown carry id
// 0; the other commands count up from 1 to 14.
std::vector<Request> requests() {
    // Only kind and source are set, so this subtitle goes out with default values elsewhere, next
    // to the full sample subtitle.
    SubtitleEvent bare;
    bare.kind = "subtitle_clear";
    bare.source = "me";
    RenderSettings fixed = testing::sample_render_settings();
    // Settings and ValidateFixed share this copy with a fixed height of 512, while Initialize
    // carries the sample as it is.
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

// The counterpart of requests() for the other message type: main() frames and joins these in the
// same way.
std::vector<Event> events() {
    HistoryOverlay history;
    history.design = testing::sample_design();
    history.enabled = true;
    history.rows = {{"转 B", "Rotate to B", "队友"}};
    history.font_id = "notosanssc";
    history.scale = 1.1f;
    // The two replies cover both outcomes, id 1 a success and id 2 an error text. CaptionPressed
    // and Bounds bring in negative coordinates.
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

// The seed folder of one fuzz target. Each object numbers its own files, so adding a seed in the
// middle of main() shifts the names of the later ones in that folder.
class Corpus {
  public:
    // Missing parent folders are created too, and an existing folder is kept: a new run overwrites
    // files of the same number and leaves others in place.
    Corpus(const fs::path& root, const char* target) : dir_(root / target) { fs::create_directories(dir_); }
    void add(const std::string& bytes) {
        // The counter rises before use, so the first file is seed-1. Binary mode keeps line breaks
        // and zero bytes as they are, and the temporary stream closes the file at the end of the
        // statement.
        std::ofstream(dir_ / ("seed-" + std::to_string(++n_)), std::ios::binary) << bytes;
    }

  private:
    fs::path dir_;
    int n_ = 0;
};

// A body that cannot be framed makes value() throw, which ends the run instead of leaving a broken
// seed.
std::string frame(const std::string& body) { return make_subtitle_frame(body).value(); }

// A plain tar stream of these files (the package's payload before zstd).
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_pax_restricted(a);
    // A last block size of 1 means no padding, so the stream stops at the end of the archive
    // instead of being filled up to a full output block.
    archive_write_set_bytes_in_last_block(a, 1);
    // The address of out travels as the client pointer, and the write callback appends each block
    // to it.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
            static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
            // Reporting the full count tells libarchive that the whole block was taken; a smaller
            // count would make it offer the rest again.
            return static_cast<la_ssize_t>(n);
        },
        nullptr);
    // Entries keep the order of the list, which main() relies on to place the manifest first in
    // one archive and last in another.
    for (const auto& [path, bytes] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, path.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size must be known before the header is written, because a tar header comes ahead of
        // its data: "font" is announced as 4 bytes.
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(a, e);
        archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    // Closing writes the end-of-archive marker and flushes what is still buffered, so out is
    // complete only after this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// The minisign signature file of a made-up signature by the fuzz targets' key.
std::string signature_file(bool prehashed) {
    // In minisign, "ED" marks a signature over the hashed message and "Ed" one over the message
    // itself.
    std::string sig = prehashed ? "ED" : "Ed";
    // Key id bytes 1 to 8 are the id that key_file() in update_answer_fuzz.cpp puts into its
    // public key, so the seed gets past a comparison of key ids.
    for (int i = 1; i <= 8; ++i) sig += static_cast<char>(i);
    // Two algorithm bytes, eight id bytes and 64 signature bytes make 74, which base64 turns into
    // 100 characters.
    sig += std::string(64, '\x5a');
    return "untrusted comment: signature\n" + encode_base64(sig) + "\ntrusted comment: timestamp:1 file:pkg\n" +
           encode_base64(std::string(64, '\x33')) + "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    // Each Corpus creates its folder on construction, so the folders exist before the first seed
    // is written.
    Corpus pipe_request(root, "pipe_request"), pipe_event(root, "pipe_event"), json_text(root, "json"),
        settings(root, "settings"), log(root, "log"), service_reply(root, "service_reply"),
        service_text(root, "service_text");

    // Joined frames form one more seed, in which a reader has to find where each frame ends and
    // the next begins.
    std::string all_requests;
    for (const auto& r : requests()) {
        const std::string body = encode_request(r);
        pipe_request.add(frame(body));
        // The json target gets the body without its frame, as it reads plain text.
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

    // Both defaults are written through both encoders, the file text and the serialized form,
    // which gives four seeds.
    for (bool streamer : {false, true}) {
        settings.add(settings_file_text(default_settings(streamer)));
        settings.add(serialize_settings(default_settings(streamer)));
    }
    // The settings target also hands its input to the subtitle position reader, so its corpus
    // holds position texts besides whole records.
    settings.add(R"({"x":-1920,"bottom":1040})");
    settings.add("[100,900]");
    json_text.add(settings_file_text(default_settings(false)));

    // The next three seeds carry tokens in different places: after "Bearer", as JSON members and
    // in a URL query.
    log.add("Authorization: Bearer abc.def request failed");
    log.add(R"(reply {"access_token":"t","refresh_token":"r","access_expires_in":900})");
    log.add("callback https://h/cb?x=1&access_token=abc done");
    log.add(R"([{"level":"error","event":"page","arguments":["a"],"message":"m","frames":[{"file":"app.js","line":3,"column":9}]}])");

    // The first byte is an index into kStatuses of service_reply_fuzz.cpp, here 0 for status 200.
    // It is built as a one-character string because a literal starting with a zero byte would end
    // there when converted.
    service_reply.add(std::string(1, '\0') +
                      R"({"access_token":"a","refresh_token":"r","access_expires_in":900})");
    service_reply.add(std::string(1, '\3') + R"({"detail":"INVALID_CREDENTIALS"})");
    // The escapes are octal: \10 is 8 and selects 422, and \11 in the next seed is 9 and selects
    // 429.
    service_reply.add(std::string(1, '\10') + R"({"detail":[{"loc":["body","name"],"msg":"too long"}]})");
    service_reply.add(std::string(1, '\11') + R"({"detail":"RATE_LIMITED","retry_after_seconds":30})");

    // Channel byte: 0 cable, 1 me, 2 me_anchor; +4 with push-to-talk turns.
    service_text.add(std::string(1, '\0') + R"({"type":"session.ready"})");
    // The target takes the byte modulo 3 for the channel and tests bit 4 for turns: 5 gives
    // me_anchor with turns, and 6 below gives cable with turns. Its tracker starts at turn 3, the
    // number these messages carry.
    service_text.add(std::string(1, '\5') +
                     R"({"type":"text.batch","items":[{"type":"text.partial","client_turn_seq":3,"turn_id":"t1",)"
                     R"("src":"hi","zh":"嗨"},{"type":"text.done","client_turn_seq":3,"turn_id":" t1 ","src":"hi",)"
                     R"("zh":"嗨","server_sent_at_ms":1}]})");
    service_text.add(std::string(1, '\6') + R"({"type":"turn.done","result":"no_text","client_turn_seq":3})");
    service_text.add(std::string(1, '\0') + R"({"type":"error","code":"RATE_LIMITED","reason":"WS_RECONNECT_LIMIT:p"})");
    service_text.add(std::string(1, '\1') + R"({"type":"text.clear","client_turn_seq":2,"turn_id":"x"})");

    Corpus account_event(root, "account_event"), account_text(root, "account_text"), tokens(root, "tokens"),
        screenshot_reply(root, "screenshot_reply"), update_answer(root, "update_answer"),
        page_message(root, "page_message"), cable_marker(root, "cable_marker"),
        registry_values(root, "registry_values"), carried_index(root, "carried_index"), package(root, "package"),
        repair_events(root, "repair_events");

    account_event.add(R"({"type":"talent.card","payload":{"id":"c1","people":["a"]}})");
    account_event.add(R"({"type":"  ","x":1})");
    // The member "type" appears twice, so the reader has to settle on one value or refuse the
    // text.
    account_event.add(R"({"type":"session.revoked","type":"kick"})");
    for (const char* t : {"+86 138-0013-8000", "13800138000", "a.b@example.com", " 8613800138000 ",
                          "/v1/voices/abc%2Dd", "/v1/auth/login", "/v2/x/%2e%2e/y", "aGVsbG8=", "aGVsbG9=",
                          "data:image/png;base64,iVBORw0KGgo=", "data:image/webp;base64,UklGRg==", "Passw0rd!"})
        account_text.add(t);

    tokens.add(*tokens_to_json(Tokens{"acc.ess", "ref.resh", "user", 1'700'000'900}));
    // Written by hand so that the expiry is a number with a decimal point, unlike the integer
    // given to the encoder above.
    tokens.add(R"({"access":"a","refresh":"r","role":"admin","accessExpiresAt":1.0})");

    // The id equals the one screenshot_reply_fuzz.cpp passes to the reader. That target ends early
    // on a refused reply, so another id would leave its item checks without input.
    screenshot_reply.add(R"({"request_id":"3f2b8c1e-5d4a-4b6f-9e21-7a0c5d3e8f10","items":[{"sender":"队友","translation":"转 B"},{"translation":"go"}]})");
    // A null sender and a blank translation; the target demands that no accepted item is blank.
    screenshot_reply.add(R"({"request_id":"3f2b8c1e-5d4a-4b6f-9e21-7a0c5d3e8f10","items":[{"sender":null,"translation":" "}]})");

    // The first byte picks the reader in update_answer_fuzz.cpp: 0 a whole answer, 1 a public key,
    // 2 a signature, 3 a pair of versions. The signature file is encoded once more here, so its
    // line breaks need no escaping in the JSON string.
    for (bool prehashed : {false, true})
        update_answer.add(std::string(1, '\0') + R"({"version":"1.3.0","url":"https://dl.test/p","pub_date":"2026-01-01","notes":"n","signature":")" +
                          encode_base64(signature_file(prehashed)) + "\"}");
    update_answer.add(std::string(1, '\1') + "untrusted comment: k\nRWQBAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fICEiIyQlJicoKQ==\n");
    update_answer.add(std::string(1, '\2') + signature_file(true));
    // The bar separates the two versions. Compared as numbers 10 is above 9, while compared as
    // text "10" comes before "9".
    update_answer.add(std::string(1, '\3') + "v1.2.10-beta|1.2.9");

    page_message.add(R"({"id":1,"cmd":"save_share_video","args":{"fileName":"clip","format":"webm","data":[26,69,223,163,135,66,130,132,119,101,98,109]}})");
    // The value 256 is one more than a byte can hold, so this array is not valid byte data.
    page_message.add(R"({"id":2,"cmd":"save_share_image","args":{"fileName":"x","data":[137,80,78,71,256,1]}})");
    // Here "data" sits deep inside the settings instead of directly in args.
    page_message.add(R"({"id":3,"cmd":"save_settings","args":{"settings":{"x":[1,2,{"data":[3]}]}}})");

    {
        vb_cable::RecoveryMarker m;
        m.phase = "installing";
        m.installer_pid = 4242;
        m.created_unix = 1'700'000'000;
        m.render_ids_before = {"{0.0.0.00000000}.a", "{0.0.0.00000000}.b"};
        m.last_error = "installer_failed:5";
        cable_marker.add(vb_cable::recovery_marker_to_text(m));
    }

    // One value of each of six registry types; the REG_QWORD number is the largest unsigned 64-bit
    // value, which a signed or floating-point reading would not keep.
    registry_values.add(R"({"":{"type":"REG_SZ","data":"/opt/tessarin-translator"},"Size":{"type":"REG_DWORD","data":42},)"
                        R"("List":{"type":"REG_MULTI_SZ","data":["a","b"]},"Blob":{"type":"REG_BINARY","data":"00ff10"},)"
                        R"("Big":{"type":"REG_QWORD","data":18446744073709551615},"Path":{"type":"REG_EXPAND_SZ","data":"%X%"}})");

    {
        setup::CarriedIndex index;
        // The ranges {0, 10} and {10, 5} together cover the 15 filler bytes put in front of the
        // tail, and the same 15 is handed to carried_tail().
        index.entries = {{"package", {0, 10}}, {"tessarin-runtime-repair", {10, 5}}};
        index.installed_size = "123456";
        carried_index.add(std::string(15, 'p') + setup::carried_tail(index, 15));
    }

    {
        package::Manifest m{"3.7.0", 12, {"tessarin-client", "resources/fonts/a.ttf"}};
        // The manifest comes first in this archive; the second one below puts it after the client
        // file and lacks the font that the manifest lists.
        const auto tar = tar_of({{std::string(package::kManifestEntry), m.to_json()},
                                 {"tessarin-client", "#!/bin/sh\n"},
                                 {"resources/fonts/a.ttf", "font"}});
        package.add(std::string(1, '\0') + tar);
        package.add(std::string(1, '\0') + tar_of({{"tessarin-client", "x"}, {std::string(package::kManifestEntry), m.to_json()}}));
        const std::vector<package::PayloadFile> files{{std::string(package::kManifestEntry), m.to_json(), false},
                                                      {"tessarin-client", "x", true}};
        const std::string payload = package::pack_payload_files(files, 1).value();
        package.add(std::string(1, '\1') + payload);
        package.add(std::string(1, '\2') + m.to_json());
        const package::PayloadRef ref{package::PayloadKind::Package, 8, payload.size(), package::sha256_of(payload)};
        package.add(std::string(1, '\3') + "\x7f" "ELF...." + payload + package::encode_trailer(ref));
        package.add(std::string(1, '\4') + "\x7f" "ELF...." + payload + package::encode_trailer(ref));
    }

    // Each seed holds the same event line twice and then a line cut off in the middle, as a reader
    // finds it while the worker is still writing.
    for (const RuntimeEvent& e : {RuntimeEvent{"download", 1024, 4096, 0}, RuntimeEvent{"installing", 0, -1, 0},
                                  RuntimeEvent{"failed", 0, 0, -2147024891}})
        repair_events.add(runtime_event_line(e) + runtime_event_line(e) + R"({"phase":"verif)");
    return 0;
}
