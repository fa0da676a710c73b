// The credential vault on the Secret Service. Each credential is one item of
// the default collection, found by the attribute "target"; the blob is stored
// as a binary secret so that what Windows would keep byte for byte is kept
// byte for byte here too.
#include <libsecret/secret.h>

#include "common/result.hpp"
#include "platform/credential_vault.hpp"

namespace tsr::platform {

namespace {

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "app.tessarin.GenericCredential",
        SECRET_SCHEMA_NONE,
        {
            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

constexpr const char* kUnreachable =
    "无法连接系统密钥环，登录信息没有保存。请确认已登录桌面，且密钥环服务（例如 gnome-keyring）已启动并解锁，然后重试。";
constexpr const char* kLocked = "系统密钥环已锁定，登录信息没有保存。请先在桌面上解锁密钥环，然后重试。";
constexpr const char* kDismissed = "系统密钥环的解锁已取消，登录信息没有保存。请重试，并在弹出的窗口中解锁密钥环。";
constexpr const char* kKeyringFailed = "系统密钥环出错，登录信息没有保存。请重试；仍然失败时，请注销并重新登录桌面后再试。";

// The user's sentence by what failed; the backend's own words are kept
// beside it. The session bus and the Secret Service are reached over D-Bus:
// an I/O or D-Bus error there means the keyring cannot be reached.
VaultError take_error(GError* error, const char* fallback) {
    VaultError out{VaultErrorKind::Backend, kKeyringFailed, error && error->message ? error->message : fallback};
    if (error) {
        if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
            out.message = kLocked;
        else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED)
            out.message = kDismissed;
        else if (error->domain == G_IO_ERROR || error->domain == G_DBUS_ERROR)
            out.message = kUnreachable;
        g_error_free(error);
    }
    return out;
}

class SecretServiceVault final : public CredentialVault {
  protected:
    tsr::Result<Blob, VaultError> do_read(const std::string& target) override {
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "target",
                                                                target.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error, "secret service lookup failed"));
        if (!value) return std::unexpected(VaultError{VaultErrorKind::NoEntry, "no matching entry found"});
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        Blob blob(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
        secret_value_unref(value);
        return blob;
    }

    tsr::Result<void, VaultError> do_write(const std::string& target, std::span<const std::uint8_t> blob) override {
        GError* error = nullptr;
        SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(blob.data()),
                                              static_cast<gssize>(blob.size()), "application/octet-stream");
        gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                        target.c_str(), value, nullptr, &error, "target",
                                                        target.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok || error) return std::unexpected(take_error(error, "secret service store failed"));
        return {};
    }

    tsr::Result<void, VaultError> do_remove(const std::string& target) override {
        GError* error = nullptr;
        gboolean removed =
            secret_password_clear_sync(credential_schema(), nullptr, &error, "target", target.c_str(), nullptr);
        if (error) return std::unexpected(take_error(error, "secret service delete failed"));
        if (!removed) return std::unexpected(VaultError{VaultErrorKind::NoEntry, "no matching entry found"});
        return {};
    }
};

}  // namespace

std::shared_ptr<CredentialVault> make_secret_service_vault() { return std::make_shared<SecretServiceVault>(); }

}  // namespace tsr::platform
