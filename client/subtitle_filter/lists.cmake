# The subtitle filter's built-in lists: the term list is generated from the
# word lists that scripts/fetch-wordlists downloads, followed by our own block;
# the exceptions are ours. Both are compiled into the client, and the word
# lists' licence is put beside the program as the installation ships it.
set(TSR_WORDLIST_DIR "${PROJECT_SOURCE_DIR}/.cache/naughty-words")
set(TSR_WORDLIST_CODES zh en ja ko de it pt es fr ru th)
set(TSR_WORDLIST_FILES "")
foreach(code IN LISTS TSR_WORDLIST_CODES)
  list(APPEND TSR_WORDLIST_FILES "${TSR_WORDLIST_DIR}/${code}.json")
endforeach()
if(NOT EXISTS "${TSR_WORDLIST_DIR}/.complete-1.2.0")
  message(FATAL_ERROR "the profanity word lists are not fetched yet: run scripts/setup")
endif()

set(term_list "${CMAKE_CURRENT_BINARY_DIR}/term_list.txt")
add_custom_command(OUTPUT "${term_list}"
  COMMAND tsr-term-list "${TSR_WORDLIST_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/subtitle_filter/term_list_ours.txt" "${term_list}"
  DEPENDS tsr-term-list ${TSR_WORDLIST_FILES} "${CMAKE_CURRENT_SOURCE_DIR}/subtitle_filter/term_list_ours.txt"
  COMMENT "Generating the subtitle filter's term list" VERBATIM)
tsr_embed_file(tsr_client_core filter_terms "${term_list}")
tsr_embed_file(tsr_client_core filter_exceptions "${CMAKE_CURRENT_SOURCE_DIR}/subtitle_filter/exceptions.txt")

set(licence "${CMAKE_CURRENT_BINARY_DIR}/resources/profanity/LICENSE-LDNOOBW.txt")
add_custom_command(OUTPUT "${licence}"
  COMMAND ${CMAKE_COMMAND} "-DIN=${TSR_WORDLIST_DIR}/LICENSE" "-DOUT=${licence}"
    -P "${CMAKE_CURRENT_SOURCE_DIR}/subtitle_filter/write_licence.cmake"
  DEPENDS "${TSR_WORDLIST_DIR}/LICENSE" "${CMAKE_CURRENT_SOURCE_DIR}/subtitle_filter/write_licence.cmake"
  COMMENT "Copying the word lists' licence" VERBATIM)
add_custom_target(client_wordlist_licence ALL DEPENDS "${licence}")

target_link_libraries(tsr_client_core PUBLIC vuzudori_vederozu)
