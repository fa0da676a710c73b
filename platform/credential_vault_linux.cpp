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

VaultError take_error(GError* error, const char* fallback) {
    VaultError out{VaultErrorKind::Backend, error && error->message ? error->message : fallback};
    if (error) g_error_free(error);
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
