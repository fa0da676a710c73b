#pragma once
// Deployment values of the account service that the program carries
// scrambled: the endpoint paths and the credential service names of earlier
// builds.
#include <string>
#include <vector>

namespace tsr {

enum class AuthEndpoint { Login, Register, RegisterCode, ResetCode, ResetConfirm, Refresh };

// A path below the API base URL, beginning with "/".
std::string auth_endpoint_path(AuthEndpoint endpoint);

std::vector<std::string> legacy_credential_service_names();

}  // namespace tsr
