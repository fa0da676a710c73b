/*
 * Gives tests a session bus in a child process and a file manager on it that records what it is
 * asked to show. The bus is started first, since its address reaches the file manager through the
 * environment. The file manager registers its object, takes the bus name and then serves calls on
 * a thread with its own main context. Recorded calls pass from that thread to the test under a
 * mutex.
 */
#include "common/result.hpp"
#include "platform/testing/bus_file_manager.hpp"

#include <gio/gio.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace tsr::platform::testing {

namespace {

// GDBus checks incoming calls against this description, so the argument types here must match the
// format that on_call unpacks.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" name="URIs" direction="in"/><arg type="s" name="StartupId" direction="in"/></method>
  </interface>
</node>)";

// Takes over the error and frees it, so the caller must not use it afterwards. Null gives "unknown
// error".
std::string take_error(GError* e) {
    std::string text = e && e->message ? e->message : "unknown error";
    if (e) g_error_free(e);
    return text;
}

}  // namespace

tsr::Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start() {
    // Both ends close on exec, but the copy that dup2 puts on descriptor 1 does not, so the daemon
    // keeps just its standard output.
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe2 failed"));
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(std::string("fork failed"));
    if (pid == 0) {
        // Never outlives the test, even one that crashed.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out[1], 1);
        if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // Blocks until the daemon has printed its address. If exec fails, the child exits and the pipe
    // ends with the line still empty; that end is seen only because the parent has closed its own
    // write end.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::unique_ptr<PrivateSessionBus> bus(new PrivateSessionBus());
    // Set before the address is checked, so that the error return destroys an object that already
    // stops and reaps the child.
    bus->pid_ = pid;
    if (line.empty()) return std::unexpected(std::string("dbus-daemon gave no address"));
    bus->address_ = line;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    return bus;
}

PrivateSessionBus::~PrivateSessionBus() {
    // The test matters: kill with the default -1 would signal every process this user may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

// The answer flag is set before the thread starts and not changed later. The two lists are filled
// on the thread, under the mutex.
struct BusFileManager::Impl {
    bool answer = true;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    guint registration = 0;
    std::thread thread;
    mutable std::mutex mu;
    std::vector<Call> calls;
    // Calls left without a reply; their callers keep waiting until the destructor ends them.
    std::vector<GDBusMethodInvocation*> held;

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
        auto* self = static_cast<Impl*>(user);
        if (std::string_view(method) != "ShowItems") {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
            return;
        }
        GVariantIter* iter = nullptr;
        const gchar* startup = nullptr;
        // The strings are borrowed from params and are copied below before this call returns. The
        // iterator is the caller's to free.
        g_variant_get(params, "(as&s)", &iter, &startup);
        Call call;
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(iter, "&s", &uri)) call.uris.emplace_back(uri);
        g_variant_iter_free(iter);
        call.startup_id = startup;
        {
            // Recorded before the reply goes out, so a test whose ShowItems call has returned
            // finds it in calls().
            std::lock_guard lock(self->mu);
            self->calls.push_back(std::move(call));
            if (!self->answer) {
                self->held.push_back(invocation);
                return;
            }
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

tsr::Result<std::unique_ptr<BusFileManager>> BusFileManager::start(bool answer) {
    auto impl = std::make_unique<Impl>();
    impl->answer = answer;
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) return std::unexpected(take_error(error));
    impl->context = g_main_context_new();
    // An object's calls are delivered in the context that is the thread's default when it is
    // registered. Without this push they would go to a context that the thread below does not run.
    g_main_context_push_thread_default(impl->context);
    // A connection of its own instead of the process's shared one, so closing it in the destructor
    // leaves the code under test its bus.
    impl->bus = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    std::string failure;
    if (impl->bus) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
        static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
        impl->registration = g_dbus_connection_register_object(impl->bus, "/org/freedesktop/FileManager1",
                                                               node->interfaces[0], &vtable, impl.get(), nullptr,
                                                               &error);
        g_dbus_node_info_unref(node);
        if (!impl->registration) failure = take_error(error);
    } else {
        failure = take_error(error);
    }
    g_main_context_pop_thread_default(impl->context);
    // The name is asked for only once the object is registered, so a client that sees the name
    // also finds the object. Calls that come before the loop runs wait in the context.
    if (failure.empty()) {
        // DO_NOT_QUEUE: 1 means this connection now owns the name.
        GVariant* reply = g_dbus_connection_call_sync(
            impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (!reply) {
            failure = take_error(error);
        } else {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            g_variant_unref(reply);
            if (result != 1) failure = "the file manager's name is taken";
        }
    }
    impl->loop = g_main_loop_new(impl->context, FALSE);
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] {
        g_main_context_push_thread_default(raw->context);
        g_main_loop_run(raw->loop);
        g_main_context_pop_thread_default(raw->context);
    });
    std::unique_ptr<BusFileManager> manager(new BusFileManager(std::move(impl)));
    if (!failure.empty()) return std::unexpected(failure);
    return manager;
}

BusFileManager::BusFileManager(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BusFileManager::~BusFileManager() {
    g_main_loop_quit(impl_->loop);
    impl_->thread.join();
    // The thread has been joined, so the list is read without the mutex. Returning the error also
    // gives up the invocation, and must come before the connection is closed.
    for (auto* invocation : impl_->held)
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "gone");
    if (impl_->bus) {
        if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
        g_dbus_connection_close_sync(impl_->bus, nullptr, nullptr);
        g_object_unref(impl_->bus);
    }
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

// Returns a copy, so the test can look through it while more calls arrive.
std::vector<BusFileManager::Call> BusFileManager::calls() const {
    std::lock_guard lock(impl_->mu);
    return impl_->calls;
}

}  // namespace tsr::platform::testing
