# Deployment values of the client's embedded configuration. The default build
# points at the stand-in service on loopback so that `make run` works here.
set(TSR_BACKEND_BASE_URL "https://127.0.0.1:38443" CACHE STRING "Service HTTPS API base URL")
set(TSR_BACKEND_WS_URL "wss://127.0.0.1:38443" CACHE STRING "Service WebSocket base URL")
set(TSR_TRANSLATOR_STORAGE_ID "tsr-translator-prod" CACHE STRING "Storage id before the edition word")
# The client's own version, the one its pages and its package carry: the log
# and the service hear the same. Not a cache entry, so a build folder made
# when it was one follows it too.
set(TSR_TRANSLATOR_CLIENT_VERSION "${PROJECT_VERSION}")
set(TSR_CABLE_LOCAL_IDLE_SECONDS "60" CACHE STRING "")
set(TSR_CABLE_WAKE_PREBUFFER_SECONDS "3" CACHE STRING "")
set(TSR_CABLE_WAKE_REPLAY_SECONDS "3" CACHE STRING "")
set(TSR_CABLE_WAKE_RMS_THRESHOLD "50" CACHE STRING "")
set(TSR_ME_LOCAL_RMS_THRESHOLD "250" CACHE STRING "")

# Writes KEY=VALUE lines, each value taken from the cache variable TSR_KEY
# (a key that already starts with TSR_ is not prefixed twice).
function(tsr_write_key_values out heading)
  set(text "# ${heading}\n")
  foreach(key IN LISTS ARGN)
    string(REGEX REPLACE "^TSR_" "" bare "${key}")
    string(APPEND text "${key}=${TSR_${bare}}\n")
  endforeach()
  file(CONFIGURE OUTPUT "${out}" CONTENT "${text}" @ONLY)
endfunction()

function(tsr_write_runtime_config out)
  tsr_write_key_values("${out}" "tessarin client runtime configuration"
    BACKEND_BASE_URL BACKEND_WS_URL TSR_TRANSLATOR_STORAGE_ID TSR_TRANSLATOR_CLIENT_VERSION
    CABLE_LOCAL_IDLE_SECONDS CABLE_WAKE_PREBUFFER_SECONDS CABLE_WAKE_REPLAY_SECONDS
    CABLE_WAKE_RMS_THRESHOLD ME_LOCAL_RMS_THRESHOLD)
endfunction()

# Service paths of the account endpoints and the credential service names of
# earlier builds (comma-separated; none by default). The program carries them
# scrambled, like the configuration above.
set(TSR_AUTH_LOGIN_PATH "/v1/auth/login" CACHE STRING "Login endpoint path")
set(TSR_AUTH_REGISTER_PATH "/v1/auth/register" CACHE STRING "Registration endpoint path")
set(TSR_AUTH_REGISTER_CODE_PATH "/v1/auth/register/code" CACHE STRING "Registration code endpoint path")
set(TSR_AUTH_RESET_CODE_PATH "/v1/auth/password-reset/code" CACHE STRING "Password reset code endpoint path")
set(TSR_AUTH_RESET_CONFIRM_PATH "/v1/auth/password-reset/confirm" CACHE STRING "Password reset endpoint path")
set(TSR_AUTH_REFRESH_PATH "/v1/auth/refresh" CACHE STRING "Token refresh endpoint path")
set(TSR_LEGACY_CREDENTIAL_SERVICES "" CACHE STRING "Credential service names of earlier builds")

function(tsr_write_service_values out)
  tsr_write_key_values("${out}" "tessarin client service values"
    AUTH_LOGIN_PATH AUTH_REGISTER_PATH AUTH_REGISTER_CODE_PATH AUTH_RESET_CODE_PATH
    AUTH_RESET_CONFIRM_PATH AUTH_REFRESH_PATH LEGACY_CREDENTIAL_SERVICES)
endfunction()
