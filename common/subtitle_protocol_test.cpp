/*
 * Checks the subtitle protocol by its bytes: each message is a four-byte length followed by a JSON
 * body, with requests going one way and events the other. Two sample tables feed the round-trip
 * tests, which write every entry to a memory buffer and read the lot back. The other tests start
 * from hand-written text, so they settle which forms are written, which are accepted and which are
 * refused with what error. Case tables run in a loop on fresh input, and no test depends on
 * another having run. The history test does, however, pick its sample from the event table by
 * position.
 */
#include "common/subtitle_protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "common/json.hpp"
#include "common/testing/subtitle_samples.hpp"

namespace tsr {
namespace {

using testing::sample_design;
using testing::sample_final_subtitle;
using testing::sample_render_settings;

// Builds the length prefix by hand, lowest byte first, so that the tests do not lean on the code
// they check. For 1'048'577, which is 0x100001, the bytes are 01 00 10 00.
std::string length_bytes(std::uint32_t n) {
    std::string s;
    for (int shift = 0; shift < 32; shift += 8) s.push_back(static_cast<char>((n >> shift) & 0xFF));
    return s;
}

// Puts a true length in front of any body without looking at it. Unlike make_subtitle_frame it
// sets no size limit and accepts broken text, which is what the refusal tests need.
std::string raw_frame(std::string_view body) { return length_bytes(static_cast<std::uint32_t>(body.size())) + std::string(body); }

// The 21 rows cover 16 kinds of command. Where an argument is optional there is a row with it and
// a row without it, as for Design, ValidateFixed and Setup, and Translation appears both filled in
// and with little more than its required fields. A new command needs a row here, or the count of
// kinds in the round-trip test fails. The last id is the largest 64-bit value, which a reader
// going through a double would round.
std::vector<Request> one_request_of_each_command() {
    SubtitleEvent bare;  // only the required fields
    bare.kind = "subtitle_clear";
    bare.source = "me";
    RenderSettings fixed = sample_render_settings();
    fixed.overlay_fixed_height = 512;
    fixed.streamer_dual_subtitle_enabled = true;
    return {
        {1, command::Initialize{11, "3.7.0", sample_render_settings()}},
        {2, command::Design{sample_design()}},
        {3, command::Design{}},
        {4, command::Settings{fixed}},
        {5, command::ValidateFixed{fixed, sample_design()}},
        {6, command::ValidateFixed{sample_render_settings(), std::nullopt}},
        {0, command::Translation{sample_final_subtitle()}},
        {0, command::Translation{bare}},
        {7, command::Show{true}},
        {8, command::BeginTranslation{}},
        {0, command::ToggleLock{}},
        {9, command::LiveEdit{LiveEditStyle{sample_design()}}},
        {10, command::LiveEdit{LiveEditScale{115}}},
        {11, command::Hover{false}},
        {12, command::Setup{SetupMode{true}}},
        {13, command::Setup{}},
        {14, command::RevealSetup{}},
        {15, command::SetupGeometry{{900, 85}}},
        {16, command::ResetPosition{}},
        {17, command::RestorePosition{{-1920, 1040}}},
        {std::numeric_limits<std::uint64_t>::max(), command::Shutdown{}},
    };
}

std::vector<Event> one_of_each_event() {
    HistoryOverlay history;
    history.design = sample_design();
    history.enabled = true;
    history.rows = {{"转 B", "Rotate to B", "队友"}, {"—", "", ""}};
    history.font_id = "notosanssc";
    history.scale = 1.1f;
    history.margin_x = 12.5f;
    history.margin_y = 8.0f;
    history.spacing = 6.0f;
    history.tag_width = 34.0f;
    history.radius = 10.0f;
    history.background = "rgba(12,14,20,0.72)";
    history.color = "#ffffff";
    history.secondary_color = "rgba(255,255,255,0.7)";
    history.tag_color = "#9be7ff";
    history.inset_x = 32.0f;
    history.inset_y = 32.0f;
    // Order matters: HistoryAndPositionRecords takes the History entry as element 9, counting from
    // 0, so a row added above it must move that index too. LiveFrame carries both ends of the
    // 32-bit range. The lowest is written as -2147483647 - 1 because 2147483648 does not fit an
    // int before the minus sign is applied. Reply appears once with success and once with an
    // error, since the two results have different written forms.
    return {
        event::Reply{1, {}},
        event::Reply{2, std::unexpected(std::string("字幕样式参数无效。"))},
        event::State{true},
        event::SetupGeometry{{640, 110}},
        event::LiveTools{sample_design()},
        event::LiveTools{},
        event::LiveSaved{sample_design()},
        event::LiveFrame{{-2147483647 - 1, 0, 640, 2147483647}},
        event::CaptionPressed{-5, 1000, 1.25},
        event::History{history},
        event::Bounds{{-1920, 0, 1920, 1080, 1.5}},
        event::PositionChanged{{100, 1040}},
        event::Action{RendererAction::StopTranslation},
        event::Fault{"字幕通信消息无效。"},
    };
}

// Writes all requests into one buffer before reading any, so a frame that is read too short or too
// long also spoils the one after it. The set of variant indexes counts each kind once however many
// rows it has, and comparing its size with the variant's shows a command that has no row.
TEST(SubtitleProtocol, EveryCommandRoundTripsThroughFrames) {
    const auto requests = one_request_of_each_command();
    std::set<std::size_t> kinds;
    MemoryWriter out;
    for (const auto& r : requests) {
        kinds.insert(r.command.index());
        ASSERT_TRUE(write_subtitle_command(out, r)) << command_name(r.command);
    }
    EXPECT_EQ(kinds.size(), std::variant_size_v<Command>) << "the table misses a command";

    // One byte at a time, to go through the short-read paths as well.
    MemoryReader in(out.data, 1);
    for (const auto& expected : requests) {
        auto got = read_request_frame(in);
        ASSERT_TRUE(got) << command_name(expected.command) << ": " << got.error();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, expected) << encode_request(expected);
    }
    // The reader has three outcomes: an error, a request, or success with an empty optional. The
    // last one means that the stream ended exactly between two frames.
    auto end = read_request_frame(in);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

TEST(SubtitleProtocol, EveryEventRoundTripsThroughFrames) {
    const auto events = one_of_each_event();
    std::set<std::size_t> kinds;
    MemoryWriter out;
    for (const auto& e : events) {
        kinds.insert(e.index());
        ASSERT_TRUE(write_event_frame(out, e)) << event_name(e);
    }
    // The 14 rows must come down to as many distinct indexes as the Event variant has
    // alternatives, 12 with the present table.
    EXPECT_EQ(kinds.size(), std::variant_size_v<Event>) << "the table misses an event";

    MemoryReader in(out.data);
    for (const auto& expected : events) {
        auto got = read_subtitle_frame(in);
        ASSERT_TRUE(got) << event_name(expected) << ": " << got.error();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(**got, expected) << encode_event(expected);
    }
    auto end = read_subtitle_frame(in);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

// Compares whole strings, including key order and the absence of spaces. The round-trip tests
// cannot see a change made alike in the writer and the reader, but a peer built before that change
// would notice it. The two subtitle keys left out when empty are display_en and speech. An
// infinite scale is written as null, a form that decode_event refuses in the event test below, so
// it goes out but does not come back as a number.
TEST(SubtitleProtocol, WritesTheExactCompactForms) {
    SubtitleEvent minimal;
    minimal.kind = "subtitle";
    minimal.source = "cable";
    minimal.en = "hi";
    minimal.zh = "你好";
    struct Case {
        std::string written;
        std::string expected;
    } cases[] = {
        {encode_request({0, command::Shutdown{}}), R"({"id":0,"command":"Shutdown"})"},
        {encode_request({3, command::Show{false}}), R"({"id":3,"command":{"Show":false}})"},
        {encode_request({4, command::Design{}}), R"({"id":4,"command":{"Design":null}})"},
        {encode_request({5, command::LiveEdit{LiveEditScale{110}}}), R"({"id":5,"command":{"LiveEdit":{"Scale":110}}})"},
        // Optional fields of a subtitle are null, except the two that are left out.
        {encode_request({0, command::Translation{minimal}}),
         R"({"id":0,"command":{"Translation":{"kind":"subtitle","state":null,"source":"cable","en":"hi",)"
         R"("zh":"你好","message":"","running":null,"turn_id":null,"client_turn_seq":null}}})"},
        {serialize_render_settings(sample_render_settings()).dump(),
         R"({"video_subtitles":false,"me_enabled":true,"cable_enabled":true,"streamer_mode":false,)"
         R"("streamer_dual_subtitle_enabled":false,"communication_language":"en","overlay_lock_shortcut":"Ctrl+F8",)"
         R"("teammate_pause_shortcut":"F9","overlay_width":600,"overlay_height":160,"overlay_fixed_height":null,)"
         R"("overlay_scale":100,"overlay_opacity":20,"overlay_cable_color":"#9be7ff","overlay_me_color":"#FFD36E"})"},
        {encode_event(event::Reply{9, {}}), R"({"Reply":{"id":9,"result":{"Ok":null}}})"},
        {encode_event(event::Reply{9, std::unexpected(std::string("失败"))}),
         R"({"Reply":{"id":9,"result":{"Err":"失败"}}})"},
        {encode_event(event::Action{}), R"({"Action":"StopTranslation"})"},
        {encode_event(event::LiveFrame{{1, -2, 3, 4}}), R"({"LiveFrame":[1,-2,3,4]})"},
        {encode_event(event::CaptionPressed{1, 2, std::numeric_limits<double>::infinity()}),
         R"({"CaptionPressed":{"x":1,"y":2,"scale":null}})"},
        // Only the quotation mark, the backslash and control characters are
        // escaped; DEL and everything beyond ASCII go as they are.
        {encode_event(event::Fault{"a\"b\\c\b\t\n\f\r\x01\x1f\x7f é中"}),
         "{\"Fault\":\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é中\"}"},
        // Text that is not UTF-8 still goes out, with U+FFFD in its place.
        {encode_event(event::Fault{"bad \xff byte"}), "{\"Fault\":\"bad \xEF\xBF\xBD byte\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// Goes through a frame from its first byte to its last. The short prefixes are given with an
// explicit size, because a plain C string would end at the first zero byte. The cut body announces
// 30 bytes and delivers the 29 of the Shutdown request. In the UTF-8 case C3 opens a two-byte
// character, but 28 cannot continue one. Broken syntax outranks a bad field: with id -1 and a
// stray x at the end, the error reported is the syntax error.
TEST(SubtitleProtocol, FramesAreReadOrRefusedAsTheyArrive) {
    const std::string shutdown = R"({"id":0,"command":"Shutdown"})";
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;  // nullptr: a Shutdown request is read
    } cases[] = {
        {"one length byte", std::string("\x05", 1), "ended inside its length"},
        {"two length bytes", std::string("\x05\x00", 2), "ended inside its length"},
        {"three length bytes", std::string("\x05\x00\x00", 3), "ended inside its length"},
        {"length 0", length_bytes(0) + shutdown, "invalid subtitle frame length"},
        {"length over 1 MiB", length_bytes(1'048'577) + shutdown, "invalid subtitle frame length"},
        {"length at the top of the range", length_bytes(0xFFFFFFFF), "invalid subtitle frame length"},
        {"body cut short", length_bytes(static_cast<std::uint32_t>(shutdown.size() + 1)) + shutdown,
         "ended inside its body"},
        {"bad UTF-8 in a string", raw_frame("{\"id\":0,\"command\":\"Shut\xC3\x28own\"}"), "UTF-8"},
        {"bad UTF-8 outside strings", raw_frame("{\"id\":0,\"command\":\"Shutdown\"}\xFF"), "syntax error"},
        {"duplicate key", raw_frame(R"({"id":0,"id":1,"command":"Shutdown"})"), "duplicate key \"id\""},
        {"duplicate key inside a record",
         raw_frame(R"({"id":1,"command":{"RestorePosition":{"x":1,"x":2,"bottom":3}}})"), "duplicate key \"x\""},
        {"fraction where an integer is required", raw_frame(R"({"id":1.5,"command":"Shutdown"})"), "\"id\""},
        {"exponent where an integer is required", raw_frame(R"({"id":1e2,"command":"Shutdown"})"), "\"id\""},
        {"negative id", raw_frame(R"({"id":-1,"command":"Shutdown"})"), "\"id\""},
        {"id beyond 64 bits", raw_frame(R"({"id":18446744073709551616,"command":"Shutdown"})"), "\"id\""},
        {"missing id", raw_frame(R"({"command":"Shutdown"})"), "missing key \"id\""},
        {"second value after the body", raw_frame(shutdown + " {}"), "syntax error"},
        {"garbage after the body", raw_frame(shutdown + "x"), "syntax error"},
        {"not JSON", raw_frame("Shutdown"), "syntax error"},
        {"broken text after a refused field", raw_frame(R"({"id":-1,"command":"Shutdown"}x)"), "syntax error"},
        {"white space after the body", raw_frame(shutdown + " \t\r\n"), nullptr},
        {"largest id", raw_frame(R"({"id":18446744073709551615,"command":"Shutdown"})"), nullptr},
        {"unknown keys", raw_frame(R"({"trace":{"a":[1,2]},"id":0,"command":"Shutdown"})"), nullptr},
    };
    // The error column holds a part of the message, not all of it, so wording around that part may
    // change without touching the table.
    for (const auto& c : cases) {
        MemoryReader in(c.bytes);
        auto got = read_request_frame(in);
        if (c.error == nullptr) {
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            ASSERT_TRUE(got->has_value()) << c.what;
            EXPECT_TRUE(std::holds_alternative<command::Shutdown>((*got)->command)) << c.what;
        } else {
            // Has to be an ASSERT, which leaves the test at once: the next line reads error(), and
            // a result that succeeded has none to read.
            ASSERT_FALSE(got) << c.what;
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.what << ": " << got.error();
        }
    }

    // A refused length leaves the body unread.
    MemoryReader big(length_bytes(1'048'577) + shutdown);
    EXPECT_FALSE(read_request_frame(big));
    // Only the four length bytes have been consumed. The reader is then no longer at the start of
    // a frame, so after a refused length the stream cannot simply be read on, whereas after a
    // refused body it can, as HostileFramesAreRefused shows.
    EXPECT_EQ(big.position(), 4u);
    // Nothing at all is the clean end of the stream.
    MemoryReader empty("");
    auto end = read_request_frame(empty);
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

TEST(SubtitleProtocol, BodiesUpToOneMebibyteAreCarried) {
    // A valid request padded with white space to exactly the limit.
    std::string body = R"({"id":0,"command":"Shutdown"})";
    // The request takes 29 bytes and spaces fill the rest up to the limit. White space after the
    // JSON value is allowed, so only the size is being tested.
    body.resize(kMaxSubtitleFrameLength, ' ');
    MemoryReader in(raw_frame(body));
    auto got = read_request_frame(in);
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->has_value());

    EXPECT_TRUE(make_subtitle_frame(body));
    // One byte past the limit is enough for a refusal, which shows that the limit itself is still
    // inside the allowed range.
    body.push_back(' ');
    auto too_large = make_subtitle_frame(body);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error(), "subtitle frame too large");
}

// The text field alone is as long as the largest body, so the JSON around it pushes the message
// over the limit. The size has to be checked before the first byte is written: if a length or part
// of a body had already gone out, the peer would take the next message for the rest of this one.
// The empty buffer after both failures proves that order.
TEST(SubtitleProtocol, AnOversizedMessageLeavesThePipeUntouched) {
    SubtitleEvent e = sample_final_subtitle();
    e.en.assign(kMaxSubtitleFrameLength, 'a');
    MemoryWriter out;
    auto r = write_subtitle_command(out, {0, command::Translation{e}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "subtitle frame too large");
    EXPECT_TRUE(out.data.empty());

    auto ev = write_event_frame(out, event::Fault{std::string(kMaxSubtitleFrameLength, 'x')});
    ASSERT_FALSE(ev);
    EXPECT_TRUE(out.data.empty());
}

// A command without an argument may be a bare name or an object holding null, but not an empty
// object or false. One with an argument needs the object form even where null is allowed:
// {"Design":null} is read, "Design" is not. Names are case-sensitive, and the object must have
// exactly one key. Inside a record, unknown keys such as "build" are passed over, while a missing
// one, such as the height of SetupGeometry, is refused.
TEST(SubtitleProtocol, CommandUnionsFollowTheirWrittenForms) {
    const std::string init = std::string(R"({"Initialize":{"protocol":11,"version":"3.7.0","settings":)") +
                             serialize_render_settings(sample_render_settings()).dump() + R"(,"build":"x"}})";
    struct Case {
        std::string command;
        bool ok;
    } cases[] = {
        {R"("Shutdown")", true},
        {R"({"Shutdown":null})", true},
        {R"({"Shutdown":{}})", false},
        {R"({"Shutdown":false})", false},
        {R"("Show")", false},
        {R"({"Show":"yes"})", false},
        {R"({"Show":null})", false},
        {R"({"Show":true})", true},
        {R"("Design")", false},
        {R"({"Design":null})", true},
        {R"({"Setup":null})", true},
        {R"({"Setup":{"resizable":false}})", true},
        {R"({"Setup":{}})", false},
        {R"({"SetupGeometry":{"width":600}})", false},
        {R"({"RestorePosition":{"x":2147483648,"bottom":0}})", false},
        {R"({"ValidateFixed":[)" + serialize_render_settings(sample_render_settings()).dump() + "]}", false},
        {R"({"LiveEdit":{"Scale":110}})", true},
        {R"({"LiveEdit":{"Scale":110.5}})", false},
        {R"("shutdown")", false},
        {R"("Reboot")", false},
        {R"({"Reboot":null})", false},
        {R"({"Show":true,"Hover":true})", false},
        {R"({})", false},
        {R"(["Shutdown"])", false},
        {init, true},
    };
    for (const auto& c : cases) {
        // The id and the outer object stay the same for each row, so the command text alone
        // decides the outcome.
        auto r = decode_request(R"({"id":1,"command":)" + c.command + "}");
        // The comparison also fails when a bad command is accepted, and then there is no error
        // text. That is why the message asks r first instead of reading error() straight away.
        EXPECT_EQ(r.has_value(), c.ok) << c.command << (r ? "" : " -> " + r.error());
    }
    auto design_none = decode_request(R"({"id":1,"command":{"Design":null}})");
    ASSERT_TRUE(design_none);
    // Null must come out as the command with no design in it, equal to a default-built Design, and
    // not as a design with empty fields.
    EXPECT_EQ(design_none->command, Command(command::Design{}));
}

// The result inside a Reply is itself a union: exactly one of Ok, holding null, and Err, holding
// text. Action accepts the bare name and the object with null, as the commands do. Coordinates may
// be negative but sizes may not, so Bounds takes x -5 and refuses width -1. LiveFrame is a list,
// where three numbers are too few and 2147483648 is one above the largest 32-bit integer. Command
// names such as Shutdown are not events.
TEST(SubtitleProtocol, EventUnionsFollowTheirWrittenForms) {
    struct Case {
        const char* event;
        bool ok;
    } cases[] = {
        {R"({"Action":"StopTranslation"})", true},
        {R"({"Action":{"StopTranslation":null}})", true},
        {R"({"Action":"StartTranslation"})", false},
        {R"("Fault")", false},
        {R"({"Fault":null})", false},
        {R"({"Reply":{"id":1,"result":"Ok"}})", false},
        {R"({"Reply":{"id":1,"result":{"Ok":null}}})", true},
        {R"({"Reply":{"id":1,"result":{"Ok":1}}})", false},
        {R"({"Reply":{"id":1,"result":{"Err":"x"}}})", true},
        {R"({"Reply":{"id":1,"result":{"Err":null}}})", false},
        {R"({"Reply":{"id":1,"result":{"Ok":null,"Err":"x"}}})", false},
        {R"({"Reply":{"result":{"Ok":null}}})", false},
        {R"({"LiveFrame":[1,2,3]})", false},
        {R"({"LiveFrame":[1,2,3,2147483648]})", false},
        {R"({"LiveFrame":[1,2,3,4.5]})", false},
        {R"({"LiveTools":null})", true},
        {R"({"State":{"visible":true,"extra":[]}})", true},
        {R"({"Bounds":{"x":0,"y":0,"width":-1,"height":1,"scale":1}})", false},
        {R"({"Bounds":{"x":-5,"y":0,"width":1,"height":1,"scale":1}})", true},
        {R"({"CaptionPressed":{"x":1,"y":2,"scale":null}})", false},
        {R"({"CaptionPressed":{"x":1,"y":2,"scale":2}})", true},
        {R"({"Shutdown":null})", false},
    };
    for (const auto& c : cases) {
        auto r = decode_event(c.event);
        EXPECT_EQ(r.has_value(), c.ok) << c.event << (r ? "" : " -> " + r.error());
    }
}

// The texts en, zh and message must be present even when they are empty, and message may not be
// null. For the optional keys null and absence are both accepted. Once speech is given it must be
// complete, so leaving out continuity refuses the whole event. Its times may be negative, unlike
// client_turn_seq.
TEST(SubtitleProtocol, SubtitleEventsHaveRequiredAndOptionalKeys) {
    struct Case {
        const char* what;
        const char* json;
        bool ok;
    } cases[] = {
        {"only the required keys", R"({"kind":"subtitle","source":"me","en":"","zh":"","message":""})", true},
        {"optional keys null",
         R"({"kind":"ptt","state":null,"source":"me","en":"","display_en":null,"zh":"","message":"",)"
         R"("running":null,"turn_id":null,"client_turn_seq":null,"speech":null})",
         true},
        {"message null", R"({"kind":"subtitle","source":"me","en":"","zh":"","message":null})", false},
        {"message missing", R"({"kind":"subtitle","source":"me","en":"","zh":""})", false},
        {"negative speech times",
         R"({"kind":"subtitle","source":"me","en":"","zh":"","message":"",)"
         R"("speech":{"started_at_ms":-20,"ended_at_ms":-1,"continuity":0}})",
         true},
        {"speech without continuity",
         R"({"kind":"subtitle","source":"me","en":"","zh":"","message":"",)"
         R"("speech":{"started_at_ms":1,"ended_at_ms":2}})",
         false},
        {"negative sequence", R"({"kind":"subtitle","source":"me","en":"","zh":"","message":"","client_turn_seq":-1})",
         false},
        {"running as text", R"({"kind":"status","source":"system","en":"","zh":"","message":"","running":"yes"})",
         false},
    };
    for (const auto& c : cases) {
        auto r = parse_subtitle_event(json::parse(c.json));
        EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : " -> " + r.error());
    }
    // Takes the second row, the one with its optional keys set to null, so a row inserted above it
    // would change what is tested here.
    auto minimal = parse_subtitle_event(json::parse(cases[1].json));
    ASSERT_TRUE(minimal);
    // Each operand asks whether the optional holds a value, not what the value is. A running flag
    // that was read as false instead of absent would therefore fail here.
    EXPECT_FALSE(minimal->state || minimal->display_en || minimal->running || minimal->turn_id ||
                 minimal->client_turn_seq || minimal->speech);
}

// Reading checks the presence and type of the fields but not their ranges: a width of 5 is read,
// and refusing it is left to validate_render_settings. The two keys that may be missing differ on
// null. The fixed height accepts it, as the unchanged sample shows, while the dual-subtitle switch
// must be a boolean if it is there at all.
TEST(SubtitleProtocol, RenderSettingsReadingRules) {
    const json full = json::parse(serialize_render_settings(sample_render_settings()).dump());
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool ok;
    } cases[] = {
        {"as written", [](json&) {}, true},
        {"without the dual-subtitle switch", [](json& j) { j.erase("streamer_dual_subtitle_enabled"); }, true},
        {"dual-subtitle switch null", [](json& j) { j["streamer_dual_subtitle_enabled"] = nullptr; }, false},
        {"without the fixed height", [](json& j) { j.erase("overlay_fixed_height"); }, true},
        {"fixed height given", [](json& j) { j["overlay_fixed_height"] = 512; }, true},
        {"fixed height fractional", [](json& j) { j["overlay_fixed_height"] = 512.5; }, false},
        {"without the width", [](json& j) { j.erase("overlay_width"); }, false},
        {"colour null", [](json& j) { j["overlay_me_color"] = nullptr; }, false},
        {"width out of range is still read", [](json& j) { j["overlay_width"] = 5; }, true},
    };
    for (const auto& c : cases) {
        // Each row edits its own copy, so a key erased by one row is back for the next.
        json j = full;
        c.change(j);
        auto r = parse_render_settings(j);
        EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : " -> " + r.error());
    }
    json dual_on = full;
    dual_on["streamer_dual_subtitle_enabled"] = true;
    EXPECT_TRUE(parse_render_settings(dual_on)->streamer_dual_subtitle_enabled);
    // The key held true until now, so the false expected on the next line can only come from the
    // default for a missing key.
    dual_on.erase("streamer_dual_subtitle_enabled");
    EXPECT_FALSE(parse_render_settings(dual_on)->streamer_dual_subtitle_enabled);
    EXPECT_FALSE(parse_render_settings(full)->overlay_fixed_height);
}

// Steps just over the limits to fix where they lie. Width 900 passes, while 349 and 901 fail;
// height 120 passes, while 119 and 321 fail; opacity runs from 0 to 99. Texts are limited to 128
// bytes, not characters, and a colour needs the # and more than three digits. The fixed height has
// a message of its own, while the other faults share a general one, so the full text is compared.
TEST(SubtitleProtocol, ValidateRenderSettings) {
    struct Case {
        const char* what;
        std::function<void(RenderSettings&)> change;
        const char* error;  // nullptr: valid
    } cases[] = {
        {"sample", [](RenderSettings&) {}, nullptr},
        {"fixed height 160", [](RenderSettings& s) { s.overlay_fixed_height = 160; }, nullptr},
        {"fixed height 2160", [](RenderSettings& s) { s.overlay_fixed_height = 2160; }, nullptr},
        {"fixed height 159 wins over every other fault",
         [](RenderSettings& s) {
             // Three fields are wrong at once. The expected message names only the height, so the
             // fixed height must be checked before the width and the colours.
             s.overlay_fixed_height = 159;
             s.overlay_width = 1;
             s.overlay_me_color = "red";
         },
         "固定字幕高度须在 160–2160 像素之间。"},
        {"fixed height 2161", [](RenderSettings& s) { s.overlay_fixed_height = 2161; },
         "固定字幕高度须在 160–2160 像素之间。"},
        {"width 349", [](RenderSettings& s) { s.overlay_width = 349; }, "字幕设置无效。"},
        {"width 900", [](RenderSettings& s) { s.overlay_width = 900; }, nullptr},
        {"width 901", [](RenderSettings& s) { s.overlay_width = 901; }, "字幕设置无效。"},
        {"height 120", [](RenderSettings& s) { s.overlay_height = 120; }, nullptr},
        {"height 119", [](RenderSettings& s) { s.overlay_height = 119; }, "字幕设置无效。"},
        {"height 321", [](RenderSettings& s) { s.overlay_height = 321; }, "字幕设置无效。"},
        {"scale 84", [](RenderSettings& s) { s.overlay_scale = 84; }, "字幕设置无效。"},
        {"scale 131", [](RenderSettings& s) { s.overlay_scale = 131; }, "字幕设置无效。"},
        {"opacity 0", [](RenderSettings& s) { s.overlay_opacity = 0; }, nullptr},
        {"opacity 99", [](RenderSettings& s) { s.overlay_opacity = 99; }, nullptr},
        {"opacity 100", [](RenderSettings& s) { s.overlay_opacity = 100; }, "字幕设置无效。"},
        {"language of 128 bytes", [](RenderSettings& s) { s.communication_language.assign(128, 'e'); }, nullptr},
        {"language of 129 bytes", [](RenderSettings& s) { s.communication_language.assign(129, 'e'); },
         "字幕设置无效。"},
        {"43 Chinese characters are 129 bytes",
         [](RenderSettings& s) {
             s.overlay_lock_shortcut.clear();
             // This character takes three bytes in UTF-8, so 43 of them make 129, one over the
             // limit. A check that counted characters would see 43 and let the text pass.
             for (int i = 0; i < 43; ++i) s.overlay_lock_shortcut += "键";
         },
         "字幕设置无效。"},
        {"pause shortcut of 129 bytes", [](RenderSettings& s) { s.teammate_pause_shortcut.assign(129, 'k'); },
         "字幕设置无效。"},
        {"cable colour without #", [](RenderSettings& s) { s.overlay_cable_color = "9be7ff"; }, "字幕设置无效。"},
        {"me colour short", [](RenderSettings& s) { s.overlay_me_color = "#fff"; }, "字幕设置无效。"},
        {"booleans are not checked",
         [](RenderSettings& s) {
             // These are the opposite of all five switches in the sample, so a rule tying one of
             // them to validity would show up here.
             s.video_subtitles = s.streamer_mode = s.streamer_dual_subtitle_enabled = true;
             s.me_enabled = s.cable_enabled = false;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        RenderSettings s = sample_render_settings();
        c.change(s);
        auto r = validate_render_settings(s);
        if (c.error == nullptr) {
            EXPECT_TRUE(r) << c.what << " -> " << r.error();
        } else {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }
}

TEST(SubtitleProtocol, HistoryAndPositionRecords) {
    // Element 9 of the event table is the History entry; std::get throws if another kind of event
    // has moved there. The value is written out and parsed again, so the rows below edit what a
    // peer would receive. A missing design counts the same as a null one, while enabled and the
    // tag of each row must be present. An integer is accepted for a layout number, but null is
    // not.
    const json good = json::parse(serialize_history_overlay(std::get<event::History>(one_of_each_event()[9]).overlay).dump());
    struct Case {
        const char* what;
        std::function<void(json&)> change;
        bool ok;
    } cases[] = {
        {"as written", [](json&) {}, true},
        {"design null", [](json& j) { j["design"] = nullptr; }, true},
        {"design missing", [](json& j) { j.erase("design"); }, true},
        {"enabled missing", [](json& j) { j.erase("enabled"); }, false},
        {"a row without tag", [](json& j) { j["rows"][0].erase("tag"); }, false},
        {"rows not a list", [](json& j) { j["rows"] = json::object(); }, false},
        {"a layout number null", [](json& j) { j["radius"] = nullptr; }, false},
        {"an integer layout number", [](json& j) { j["radius"] = 10; }, true},
    };
    for (const auto& c : cases) {
        json j = good;
        c.change(j);
        auto r = parse_history_overlay(j);
        EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : " -> " + r.error());
    }

    EXPECT_EQ(serialize_overlay_position({-3, 1040}).dump(), R"({"x":-3,"bottom":1040})");
    // The position has no optional part: x without bottom is refused, and so is null in place of
    // the record.
    EXPECT_FALSE(parse_overlay_position(json::parse(R"({"x":1})")));
    EXPECT_FALSE(parse_overlay_position(json::parse("null")));
}

// The scale is an unsigned 32-bit integer, so 110.5, -1 and 4294967296, which is 2 to the power of
// 32, are all refused. The object must hold one known name: none, both together or an unknown one
// is an error. Unlike a command without an argument, a bare "Style" is not enough.
TEST(SubtitleProtocol, LiveEditArgumentHasExactlyOneVariant) {
    const std::string design = serialize_subtitle_design(sample_design()).dump();
    struct Case {
        std::string edit;
        bool ok;
    } cases[] = {
        {R"({"Scale":110})", true},
        {R"({"Scale":110.5})", false},
        {R"({"Scale":-1})", false},
        {R"({"Scale":4294967296})", false},
        {R"({"Style":)" + design + "}", true},
        {R"({"Style":null})", false},
        {R"({"Style":)" + design + R"(,"Scale":110})", false},
        {R"({})", false},
        {R"("Style")", false},
        {R"({"Size":110})", false},
        {"110", false},
    };
    for (const auto& c : cases) {
        auto r = parse_live_edit_change(json::parse(c.edit));
        EXPECT_EQ(r.has_value(), c.ok) << c.edit << (r ? "" : " -> " + r.error());
    }
    // An unknown name is quoted, but only its start.
    auto unknown = parse_live_edit_change(json{{std::string(1 << 20, 'S'), 110}});
    ASSERT_FALSE(unknown);
    // The name sent is 1,048,576 letters long, and the message keeps the first 200 and an
    // ellipsis. Without that cut a peer could make the error text as large as its own message.
    EXPECT_EQ(unknown.error(), "unknown live edit \"" + std::string(200, 'S') + "…\", expected \"Style\" or \"Scale\"");
    auto scale = parse_live_edit_change(json::parse(R"({"Scale":110})"));
    ASSERT_TRUE(scale);
    EXPECT_EQ(std::get<LiveEditScale>(*scale).scale, 110u);
}

}  // namespace
}  // namespace tsr

namespace tsr {
namespace {

// Replaces the first match only. If the text is not found, the test is marked as failed and the
// string comes back unchanged, so a sample whose numbers have changed is reported here by name.
// EXPECT is used because the ASSERT macros return without a value and do not compile in a function
// that returns a string.
std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Frames from a peer that misbehaves, read by both programs: each is refused
// with an error, and a frame after a refused one is still read.
TEST(SubtitleProtocol, HostileFramesAreRefused) {
    using namespace std::string_literals;
    const std::string shutdown = R"({"id":0,"command":"Shutdown"})";
    const std::string design = encode_request({2, command::Design{sample_design()}});
    const std::string state = encode_event(event::State{true});
    HistoryOverlay overlay;
    const std::string history = encode_event(event::History{overlay});
    // The s suffix keeps the zero byte and what follows it, where a plain literal would stop
    // there. The numbers sit just outside different types: 1e400 is too large for a double, while
    // 1e300 and -1e39 fit a double but not a 32-bit float, which ends near 3.4e38. Nesting has to
    // be cut off early, since a parser that calls itself for each bracket would go a million
    // levels deep on the longest row; 300 levels are already refused.
    struct Case {
        const char* what;
        bool request;  // else an event
        std::string body;
        const char* error;
    } cases[] = {
        {"junk after a NUL", true, shutdown + "\0junk"s, "NUL byte"},
        {"second value after a NUL", true, shutdown + "\0"s + shutdown, "NUL byte"},
        {"event: second value after a NUL", false, state + "\0"s + state, "NUL byte"},
        {"a mebibyte of [", true, std::string(kMaxSubtitleFrameLength, '['), "nested deeper"},
        {"event: deep nesting", false, R"({"Fault":)" + std::string(300, '[') + std::string(300, ']') + "}",
         "nested deeper"},
        {"number beyond a double", true, R"({"id":1e400,"command":"Shutdown"})", "number overflow"},
        {"float field beyond a float", true, with_replaced(design, R"("effectStrength":0.75)",
                                                           R"("effectStrength":1e300)"), "32-bit float"},
        {"event: history float beyond a float", false, with_replaced(history, R"("scale":1.0)", R"("scale":-1e39)"),
         "32-bit float"},
    };
    for (const auto& c : cases) {
        // A good frame of the same direction follows the bad one in the same stream, to show that
        // the whole refused body was consumed.
        MemoryReader in(raw_frame(c.body) + raw_frame(c.request ? shutdown : state));
        std::string error;
        if (c.request) {
            auto got = read_request_frame(in);
            ASSERT_FALSE(got) << c.what;
            error = got.error();
            auto next = read_request_frame(in);
            // Both parts are needed: next alone would also be true at the clean end of the stream,
            // where no request is returned.
            ASSERT_TRUE(next && *next) << c.what;
        } else {
            auto got = read_subtitle_frame(in);
            ASSERT_FALSE(got) << c.what;
            error = got.error();
            auto next = read_subtitle_frame(in);
            ASSERT_TRUE(next && *next) << c.what;
        }
        EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
}

}  // namespace
}  // namespace tsr
