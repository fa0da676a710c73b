# Deployment values of the client's application configuration document (the
# one that fixes its windows, content policy and self-updater settings). The
# default build points at the stand-in service and the test update key.
set(TSR_MEDIA_BASE_URL "https://127.0.0.1:38443" CACHE STRING "Service media host (https origin)")
set(TSR_UPDATE_SHELL_SEGMENT "desktop" CACHE STRING "Path segment naming the desktop shell in the update check")
set(TSR_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0QxODkzQkJFMjg5MjhBNApSV1NrS0luaXU1TVl6Y3o4Q3EyVG5nSWtYeU9lczVvcVJzRzM0ZGRMTUYwTkFxZDZDM0xCTzRlSAo=" CACHE STRING
    "Base64 of the minisign public-key file that update packages are verified against")
# The lowest web runtime (WebKitGTK, four dotted numbers) the client starts its windows with.
set(TSR_MIN_WEB_RUNTIME_VERSION "2.40.0.0" CACHE STRING "Minimum web runtime version")

set(TSR_BROWSER_ARGS "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --autoplay-policy=no-user-gesture-required --no-proxy-server")
# The shell's IPC and asset origins as they stand in the content policy.
set(TSR_SHELL_IPC_ORIGIN "http://ipc.localhost")
set(TSR_SHELL_ASSET_ORIGIN "https://asset.localhost")

function(tsr_write_app_config out)
  string(REGEX MATCH "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*" api_origin "${TSR_BACKEND_BASE_URL}")
  string(REGEX MATCH "^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*" media_origin "${TSR_MEDIA_BASE_URL}")
  set(TSR_CONTENT_POLICY "default-src 'self'; connect-src 'self' ipc: ${TSR_SHELL_IPC_ORIGIN} data: blob: ${api_origin} ${media_origin}/talent-avatars/ ${media_origin}/experience-packages/; img-src 'self' asset: ${TSR_SHELL_ASSET_ORIGIN} data: blob: https:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; frame-src 'self'")
  set(TSR_UPDATE_ENDPOINT "${TSR_BACKEND_BASE_URL}/v1/app/update/${TSR_UPDATE_SHELL_SEGMENT}/check?version={{current_version}}&channel=stable&platform=linux&arch=x64")
  configure_file("${PROJECT_SOURCE_DIR}/client/app_config.json.in" "${out}" @ONLY)
endfunction()
