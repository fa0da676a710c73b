// The GTK shell under Xvfb: a window that starts hidden and is shown by the
// set-up step paints its page, and commands travel both ways through the
// script message handler and script evaluation.
//
// The screen capture uses GDK directly: this is test code, the product's
// own code reaches GTK only through the platform layer.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "client/app_context.hpp"
#include "client/shell_host.hpp"
#include "common/result.hpp"
#include "platform/webview_shell.hpp"

namespace tsr {
namespace {

using namespace platform;

// Runs the GTK shell with small pages held in memory and checks what crosses between page and
// handlers, what is painted, and what becomes of work left in the loop. The tests with their own
// page fill a PageAssets, build options with hidden_main_window, start with start_shell, then spin
// the loop in run_until until a handler sets `done` and quits, or the time limit ends it. Handlers
// hold references to the test's locals, so those are declared before the shell and outlive it.
class PageAssets final : public AssetProvider {
  public:
    std::map<std::string, Asset, std::less<>> files;
    std::optional<Asset> get(std::string_view path) const override {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::pair<std::string, Asset>> list() const override { return {files.begin(), files.end()}; }
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }
    std::vector<std::string> style_hashes(std::string_view) const override { return {}; }
};

// An empty DISPLAY counts as none.
bool have_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

// A shell with one hidden 320 × 240 window, "main", showing `assets`.
ShellOptions hidden_main_window(std::shared_ptr<AssetProvider> assets) {
    ShellOptions options;
    options.identity = {"Test", "1.0.0", "test.shell"};
    options.assets = std::move(assets);
    WindowConfig main;
    main.label = "main";
    main.width = 320;
    main.height = 240;
    main.visible = false;
    options.windows = {main};
    return options;
}

// Creates and starts the shell of `options`; `shell_ptr` is set before the
// start, for handlers that quit it.
void start_shell(ShellOptions options, std::unique_ptr<Shell>& shell, Shell*& shell_ptr) {
    // The shell comes back through parameters because ASSERT needs a function that returns void. A
    // failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
    // to stop as well.
    auto created = create_gtk_shell(std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    shell = std::move(*created);
    shell_ptr = shell.get();
    ASSERT_TRUE(shell->start().has_value());
}

// The size and a running sum of the bytes the page sent as `data`, or the
// kind of what came instead.
json bytes_seen(const json& data) {
    if (!data.is_binary()) return json(json_kind_name(data));
    std::uint64_t sum = 0;
    // Multiplying before adding makes the sum depend on order: bytes 1, 2 give 1 * 31 + 2 = 33,
    // while 2, 1 give 63. It wraps modulo 2^64, and the expected sums in the tests wrap the same
    // way.
    for (std::uint8_t b : data.get_binary()) sum = sum * 31 + b;
    return json{data.get_binary().size(), sum};
}

// Runs the loop until `done` or the time limit; false on time-out.
bool run_until(Shell& shell, const bool& done, int seconds) {
    struct Limit {
        Shell* shell;
        bool timed_out = false;
    } limit{&shell};
    guint timer = g_timeout_add_seconds(
        seconds,
        [](gpointer p) -> gboolean {
            auto* l = static_cast<Limit*>(p);
            l->timed_out = true;
            l->shell->quit(1);
            return G_SOURCE_REMOVE;
        },
        &limit);
    if (!done) shell.run();
    // A timer that fired has removed itself, so only a pending one is removed here. It must not
    // outlive this call, because its callback writes to `limit` on the stack.
    if (!limit.timed_out) g_source_remove(timer);
    return done;
}

TEST(GtkShell, HiddenStartShowsThePageAndCarriesCommandsBothWays) {
    if (!have_display()) GTEST_SKIP() << "no display";
    auto assets = std::make_shared<PageAssets>();
    assets->files["/index.html"] = {
        "<!doctype html><html><head><meta charset=utf-8><script src=\"t.js\"></script></head>"
        "<body style=\"margin:0;background:rgb(255,0,255)\"></body></html>",
        "text/html"};
    // The page posts call 1, an echo, and call 4, which listens for `poke`. Replies and events
    // both arrive as `tsr:message`: the reply to 1 is reported as call 2, the reply to 4 as call
    // 5, and the event as call 3. The echoed text holds `</script>` and U+2028 because replies
    // reach the page through script evaluation, where careless quoting of such text could break
    // the script.
    assets->files["/t.js"] = {
        "const h = window.webkit.messageHandlers.tsr;\n"
        "window.addEventListener('tsr:message', (e) => {\n"
        "  const m = JSON.parse(e.detail);\n"
        "  if (m.id === 1) h.postMessage(JSON.stringify({id: 2, cmd: 'report', args: {got: m.ok}}));\n"
        "  if (m.event === 'poke') h.postMessage(JSON.stringify({id: 3, cmd: 'report', args: {event: m.payload}}));\n"
        "  if (m.id === 4) h.postMessage(JSON.stringify({id: 5, cmd: 'report', args: {listening: true}}));\n"
        "});\n"
        "h.postMessage(JSON.stringify({id: 1, cmd: 'echo', args: {text: 'h\\u00e9llo </script> \\u2028'}}));\n"
        "h.postMessage(JSON.stringify({id: 4, cmd: 'plugin:event|listen', args: {event: 'poke'}}));\n",
        "text/javascript"};

    ShellOptions options = hidden_main_window(assets);
    // `'self'` admits t.js, but the background sits in a style attribute, which needs
    // `'unsafe-inline'`. Without it the page would never turn magenta and the pixel check below
    // would fail.
    options.content_policy = "default-src 'self'; style-src 'self' 'unsafe-inline'";
    options.windows[0].title = "shell test";

    std::vector<json> reports;
    std::vector<PageOrigin> origins;
    bool done = false;
    Shell* shell_ptr = nullptr;
    options.handlers.on_setup = [&]() -> tsr::Result<void> {
        // Checked before Show, or a window that was visible too early would go unnoticed.
        if (shell_ptr->window_state("main")->visible) return std::unexpected(std::string("shown too early"));
        return shell_ptr->apply("main", WindowOp{WindowOpKind::Show});
    };
    options.handlers.on_call = [&](PageCall call) {
        origins.push_back(call.origin);
        if (call.cmd == "echo") {
            call.reply.ok(call.args["text"].get<std::string>() + "!");
        } else if (call.cmd.starts_with("plugin:")) {
            shell_ptr->run_builtin(call);
        } else if (call.cmd == "report") {
            reports.push_back(call.args);
            call.reply.ok(nullptr);
            // `poke` is sent only once the page has reported that its listen call was answered;
            // sent earlier, it could find no listener, and the test would run into its time limit.
            if (call.args.contains("listening")) shell_ptr->emit_to("main", "poke", {{"n", 7}});
            if (call.args.contains("event")) {
                done = true;
                shell_ptr->quit(0);
            }
        }
    };

    std::unique_ptr<Shell> started;
    ASSERT_NO_FATAL_FAILURE(start_shell(std::move(options), started, shell_ptr));
    auto& shell = *started;
    ASSERT_TRUE(run_until(shell, done, 30)) << "the page's messages did not all arrive: " << json(reports).dump() << " calls " << origins.size();

    ASSERT_GE(reports.size(), 3u);
    // The order is fixed: the echo was posted before the listen call, and the event follows only
    // after `listening`. The `!` shows that the text went through the handler and back.
    EXPECT_EQ(reports[0], json({{"got", "h\u00e9llo </script> \u2028!"}}));
    EXPECT_EQ(reports[1], json({{"listening", true}}));
    EXPECT_EQ(reports[2], json({{"event", {{"n", 7}}}}));
    for (auto o : origins) EXPECT_EQ(o, PageOrigin::Local);

    // The view paints after the first show of a window that started hidden.
    auto state = shell.window_state("main");
    ASSERT_TRUE(state && state->visible);
    bool painted = false;
    // The view paints some time after the show, and only while the loop turns, so up to 40 loops
    // of 100 ms each, about 4 seconds, run between looks at the screen.
    for (int attempt = 0; attempt < 40 && !painted; ++attempt) {
        bool tick = false;
        g_timeout_add(100, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; gtk_main_quit(); return G_SOURCE_REMOVE; }, &tick);
        gtk_main();
        state = shell.window_state("main");
        // The shot comes from the root window, so it shows what is really on the screen. The
        // position is read anew each time, and 40 pixels in from it lies well inside 320 × 240.
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), static_cast<int>(state->x) + 40,
                                                     static_cast<int>(state->y) + 40, 8, 8);
        if (!shot) continue;
        const guchar* px = gdk_pixbuf_get_pixels(shot);
        // Only the first pixel is judged: rgb(255,0,255) passes, while blank white fails on green
        // and black on red. `px` points into `shot`, so it is read before the unref.
        painted = px[0] > 200 && px[1] < 60 && px[2] > 200;
        g_object_unref(shot);
    }
    EXPECT_TRUE(painted) << "the window stayed blank";
}

// Messages longer than the handler's piece of conversion arrive whole: a
// text whose emoji straddles the first piece's end, and a share file's array
// taken out on the way; a message that is not JSON is still refused.
TEST(GtkShell, LongMessagesArriveWholeThroughTheHandler) {
    if (!have_display()) GTEST_SKIP() << "no display";
    auto assets = std::make_shared<PageAssets>();
    assets->files["/index.html"] = {
        "<!doctype html><html><head><meta charset=utf-8><script src=\"t.js\"></script></head><body></body></html>",
        "text/html"};
    // `head` is 37 characters and the letters fill up to 1048575, so the emoji's two UTF-16 units
    // land at indices 1048575 and 1048576, on either side of 2^20. Then comes a valid message with
    // 400000 byte values, and last the same array with a comma before `]`, which JSON forbids. The
    // page sends the refusal of call 3 back as call 4, which ends the test.
    assets->files["/t.js"] = {
        "const h = window.webkit.messageHandlers.tsr;\n"
        "const head = '{\"id\":1,\"cmd\":\"text\",\"args\":{\"text\":\"';\n"
        "h.postMessage(head + 'a'.repeat(1048575 - head.length) + '\\u{1F600}tail\"}}');\n"
        "const bytes = Array.from({length: 400000}, (_, i) => (i * 131 + 7) & 255);\n"
        "h.postMessage(JSON.stringify({id: 2, cmd: 'bytes', args: {data: bytes}}));\n"
        "window.addEventListener('tsr:message', (e) => {\n"
        "  const m = JSON.parse(e.detail);\n"
        "  if (m.id === 3) h.postMessage(JSON.stringify({id: 4, cmd: 'refused', args: {err: m.err}}));\n"
        "});\n"
        "h.postMessage('{\"id\":3,\"cmd\":\"bytes\",\"args\":{\"data\":[' + bytes.join(',') + ',]}}');\n",
        "text/javascript"};
    ShellOptions options = hidden_main_window(assets);
    std::map<std::string, json> got;
    bool done = false;
    Shell* shell_ptr = nullptr;
    options.handlers.on_call = [&](PageCall call) {
        if (call.cmd == "text") {
            const std::string text = call.args["text"];
            got["text"] = {text.size(), text.substr(text.size() - 8)};
        } else if (call.cmd == "bytes") {
            // A size and sum appear here only if the argument arrives as binary; an array left as
            // JSON would give its kind and fail the comparison.
            got["bytes"] = bytes_seen(call.args["data"]);
        } else if (call.cmd == "refused") {
            got["refused"] = call.args["err"];
            done = true;
            shell_ptr->quit(0);
        }
        call.reply.ok(nullptr);
    };
    std::unique_ptr<Shell> started;
    ASSERT_NO_FATAL_FAILURE(start_shell(std::move(options), started, shell_ptr));
    auto& shell = *started;
    ASSERT_TRUE(run_until(shell, done, 60)) << "the page's messages did not all arrive: " << json(got).dump();
    // 1048575 - 37 = 1048538 letters. The 8 bytes added below are 4 for the emoji in UTF-8 and 4
    // for `tail`.
    const std::size_t letters = 1048575 - std::string_view(R"({"id":1,"cmd":"text","args":{"text":")").size();
    EXPECT_EQ(got["text"], json({letters + 8, "\U0001F600tail"}));
    std::uint64_t sum = 0;
    // The same rule as in the page's script: index 0 gives 7, 1 gives 138, and 2 gives 269 & 255 =
    // 13.
    for (std::size_t i = 0; i < 400000; ++i) sum = sum * 31 + ((i * 131 + 7) & 255);
    EXPECT_EQ(got["bytes"], json({400000, sum}));
    // Refused where the text as sent breaks: at the ']' after the last comma.
    std::size_t joined = 0;
    // Length of the numbers joined by commas, with none before the first: `7,138,13` is 1 + 4 + 3
    // = 8.
    for (std::size_t i = 0; i < 400000; ++i) joined += (i ? 1 : 0) + std::to_string((i * 131 + 7) & 255).size();
    // The 0-based offset of `]`: opening text, joined numbers and trailing comma. With just those
    // three numbers it would be 38 + 8 + 1 = 47, reported as byte 48. It counts in the text as the
    // page sent it, even though the array is taken out on the way.
    const std::size_t at = std::string_view(R"({"id":3,"cmd":"bytes","args":{"data":[)").size() + joined + 1;
    EXPECT_EQ(got["refused"], "invalid args `args` for command `bytes`: parse error at line 1, column " +
                                  std::to_string(at + 1) +
                                  ": syntax error while parsing value - unexpected ']'; expected '[', '{', or a "
                                  "literal at byte " + std::to_string(at + 1));
}

// A file crosses the window as bytes: its parts and then its message's text
// go to the shell's scheme, and the call sees the file where "[]" stood.
// File parts without the token, out of order, or a text without its parts are
// refused and reach no handler.
TEST(GtkShell, AFileCrossesAsBytesOnTheShellsSchemeWithTheToken) {
    if (!have_display()) GTEST_SKIP() << "no display";
    auto assets = std::make_shared<PageAssets>();
    assets->files["/index.html"] = {
        "<!doctype html><html><head><meta charset=utf-8><script src=\"t.js\"></script></head><body></body></html>",
        "text/html"};
    // `head` is ASCII, so `at` is 37, the byte offset of `[]` in the text. The file of 6 * 1048576
    // + 3 = 6291459 bytes goes in two parts, 4194304 and 2097155, and its message follows under
    // the same call number 7. Each post is awaited, so the parts go out in order and the report
    // comes last.
    assets->files["/t.js"] = {
        "const h = window.webkit.messageHandlers.tsr;\n"
        "const { path, token } = window.__tsrBytes;\n"
        "const post = (q, body) => fetch(location.origin + path + q, { method: 'POST', body }).then((r) => r.status);\n"
        "const size = 6 * 1048576 + 3;\n"
        "const bytes = new Uint8Array(size);\n"
        "for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) & 255;\n"
        "const head = '{\"id\":7,\"cmd\":\"bytes\",\"args\":{\"data\":';\n"
        "const text = head + '[],\"fileName\":\"f\u00e9\"}}';\n"
        "const at = new TextEncoder().encode(head).length;\n"
        "(async () => {\n"
        "  const s = {};\n"
        "  s.noToken = await post(`bytes?call=5&offset=0&total=3&token=x${token}`, new Uint8Array(3));\n"
        "  s.textAlone = await post(`call?call=5&at=${at}&token=${token}`, text.replace('7', '5'));\n"
        "  s.gap = await post(`bytes?call=6&offset=0&total=8&token=${token}`, new Uint8Array(2));\n"
        "  s.gap2 = await post(`bytes?call=6&offset=4&total=8&token=${token}`, new Uint8Array(4));\n"
        "  s.part1 = await post(`bytes?call=7&offset=0&total=${size}&token=${token}`, bytes.subarray(0, 4194304));\n"
        "  s.part2 = await post(`bytes?call=7&offset=4194304&total=${size}&token=${token}`, bytes.subarray(4194304));\n"
        "  s.call = await post(`call?call=7&at=${at}&token=${token}`, text);\n"
        "  h.postMessage(JSON.stringify({ id: 8, cmd: 'report', args: s }));\n"
        "})();\n",
        "text/javascript"};
    ShellOptions options = hidden_main_window(assets);
    std::map<std::string, json> got;
    bool done = false;
    Shell* shell_ptr = nullptr;
    options.handlers.on_call = [&](PageCall call) {
        if (call.cmd == "bytes") {
            got["bytes"] = bytes_seen(call.args["data"]);
            // A kind name is a plain string, on which push_back would throw.
            if (got["bytes"].is_array()) got["bytes"].push_back(call.args["fileName"]);
        } else if (call.cmd == "report") {
            got["report"] = call.args;
            done = true;
            shell_ptr->quit(0);
        }
        call.reply.ok(nullptr);
    };
    std::unique_ptr<Shell> started;
    ASSERT_NO_FATAL_FAILURE(start_shell(std::move(options), started, shell_ptr));
    auto& shell = *started;
    ASSERT_TRUE(run_until(shell, done, 60)) << "the page's requests did not all finish: " << json(got).dump();
    // Call 5 has no parts, as its only one was turned away with 403 for the wrong token, so its
    // text gets 409. Call 6 sends 2 bytes at offset 0 and goes on at 4 where 2 was due: the first
    // part is taken, the second refused.
    EXPECT_EQ(got["report"], json({{"noToken", 403}, {"textAlone", 409}, {"gap", 204}, {"gap2", 409}, {"part1", 204},
                                   {"part2", 204}, {"call", 204}}));
    const std::size_t size = 6 * 1048576 + 3;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum = sum * 31 + ((i * 131 + 7) & 255);
    EXPECT_EQ(got["bytes"], json({size, sum, "f\u00e9"}));
}

TEST(GtkShell, TheClientMainWindowGetsACommandThroughTheMessageHandler) {
    if (!have_display()) GTEST_SKIP() << "no display";
    ::unsetenv("TESSARIN_LOOPBACK_INFO");
    bool called = false;
    std::string caller;
    ClientShellOptions options;
    options.storage_id = "shell-test";
    // Only `main` is shown, so `history` must still be hidden after the start. The checks come
    // before the loop runs, so the set-up has to happen inside `start`.
    options.setup = [](Shell& shell) -> tsr::Result<void> {
        return shell.apply("main", WindowOp{WindowOpKind::Show});
    };
    ClientShell* client_ptr = nullptr;
    options.register_commands = [&](CommandDispatcher& d) {
        // The test supplies no page: the command comes from the client's own main page.
        // `client_ptr` is filled before the start, so it is valid by the time a call arrives.
        d.set_handler("dev_log_enabled", [&](CommandCall& call) -> CommandResult {
            // Window-thread command: it runs inline, on the loop's thread.
            caller = call.window;
            called = true;
            client_ptr->shell().quit(0);
            return false;
        });
    };
    auto client = ClientShell::create(create_app_context(), std::move(options));
    ASSERT_TRUE(client.has_value()) << client.error();
    client_ptr = client->get();
    ASSERT_TRUE((*client)->start().has_value());
    EXPECT_TRUE((*client)->shell().window_state("main")->visible);
    EXPECT_FALSE((*client)->shell().window_state("history")->visible);
    ASSERT_TRUE(run_until((*client)->shell(), called, 30)) << "the main page's command never arrived";
    EXPECT_EQ(caller, "main");
}

// Work the loop leaves unrun at its end, or gets after it, is destroyed
// then: whoever it answers is not left waiting until the shell goes.
TEST(GtkShell, WorkLeftUnrunIsFreedWhenTheLoopEnds) {
    if (!have_display()) GTEST_SKIP() << "no display";
    ShellOptions options;
    options.identity = {"Test", "1.0.0", "test.shell"};
    options.assets = std::make_shared<PageAssets>();
    auto created = create_gtk_shell(std::move(options));
    ASSERT_TRUE(created.has_value()) << created.error();
    auto& shell = **created;
    ASSERT_TRUE(shell.start().has_value());
    int ran = 0;
    auto queued = std::make_shared<int>(0);
    std::weak_ptr<int> queued_alive = queued;
    // Runs in the loop's last turn, beside the quit: what it posts is left.
    shell.quit(0);
    // The local pointer is moved into the outer closure and the inner one takes a copy. Once the
    // outer has run and gone, the unrun inner closure holds the last reference, so the weak
    // pointer expires only when that closure is destroyed.
    shell.post([&shell, &ran, queued = std::move(queued)] { shell.post([&ran, queued] { ++ran; }); });
    EXPECT_EQ(shell.run(), 0);
    EXPECT_TRUE(queued_alive.expired());

    auto late = std::make_shared<int>(0);
    std::weak_ptr<int> late_alive = late;
    // No later turn will come, so the closure must be destroyed at once and not kept in a queue.
    shell.post([&ran, late = std::move(late)] { ++ran; });
    EXPECT_TRUE(late_alive.expired());
    EXPECT_EQ(ran, 0);
}

// The window's monitor comes from the display: the test display is one
// 1920 × 1080 screen, and a window moved off it still gets it as nearest.
TEST(GtkShell, TheWindowsMonitorIsTheDisplays) {
    if (!have_display()) GTEST_SKIP() << "no display";
    auto created = create_gtk_shell(hidden_main_window(std::make_shared<PageAssets>()));
    ASSERT_TRUE(created.has_value()) << created.error();
    auto& shell = **created;
    ASSERT_TRUE(shell.start().has_value());
    // Calls a built-in command without a page. `got` is read right after `run_builtin`, so the
    // command has to answer before it returns.
    auto ask = [&](const std::string& cmd) {
        std::optional<CallResult> got;
        PageCall call;
        call.window = "main";
        call.cmd = cmd;
        call.reply = Reply([&got](CallResult r) { got = std::move(r); });
        shell.run_builtin(call);
        return got.value_or(std::unexpected(std::string("no reply")));
    };
    // 200 lies on the 1920-wide screen, 5000 beyond its right edge.
    for (double x : {200.0, 5000.0}) {
        ASSERT_TRUE(shell.apply("main", WindowOp{WindowOpKind::SetPosition, x, 100}));
        auto monitor = ask("plugin:window|current_monitor");
        ASSERT_TRUE(monitor) << monitor.error();
        const json m = json::parse(monitor->dump());
        EXPECT_EQ(m["size"], (json{{"width", 1920}, {"height", 1080}})) << x;
        EXPECT_EQ(m["position"], (json{{"x", 0}, {"y", 0}})) << x;
        // A panel may take space from the work area, so its width is only bounded.
        const json& work = m["workArea"];
        EXPECT_GT(work["size"]["width"].get<int>(), 0);
        EXPECT_LE(work["size"]["width"].get<int>(), 1920);
    }
    auto primary = ask("plugin:window|primary_monitor");
    ASSERT_TRUE(primary);
    // The window was last moved to 5000, so its nearest monitor must be the primary one, the only
    // one there is.
    EXPECT_EQ(primary->dump(), ask("plugin:window|current_monitor")->dump());
}

}  // namespace
}  // namespace tsr
