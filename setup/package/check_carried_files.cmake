cmake_policy(SET CMP0057 NEW)
# Fails unless the package's file list carries what an installed client needs
# to make its virtual cable, and carries no own-driver package.
file(STRINGS "${FILES}" listed)
foreach(f "_up_/vendor/vbcable/VBCABLE_Setup_x64.exe" "_up_/vendor/vbcable/vbMmeCable64_win10.inf"
    "_up_/vendor/vbcable/vbaudio_cable64_win10.sys" "_up_/vendor/vbcable/vbaudio_cable64_win10.cat"
    "pnputil" "tessarin-runtime-repair" "tessarin-client" "uninstall")
  if(NOT f IN_LIST listed)
    message(FATAL_ERROR "the package does not carry ${f}")
  endif()
endforeach()
foreach(f IN LISTS listed)
  if(f MATCHES "^resources/tessarin-audio/")
    message(FATAL_ERROR "the package carries the own driver's ${f}")
  endif()
endforeach()
