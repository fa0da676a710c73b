# Lays out resources/fonts beside a program: the committed notes and the
# fonts fetched into the cache by scripts/fetch-fonts.
#   cmake -DSRC=<source root> -DDEST=<program folder> -P copy_fonts.cmake
file(MAKE_DIRECTORY "${DEST}/resources/fonts")
file(COPY "${SRC}/resources/fonts/" DESTINATION "${DEST}/resources/fonts")
if(EXISTS "${SRC}/.cache/fonts/.complete-1")
  file(COPY "${SRC}/.cache/fonts/" DESTINATION "${DEST}/resources/fonts" PATTERN ".complete-1" EXCLUDE)
else()
  message(WARNING "page fonts not fetched yet (run scripts/setup); the font paths will answer not found")
endif()
