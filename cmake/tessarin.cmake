# Every area is one static library made of its *.cpp files (tests and program
# entry files excepted) and one GoogleTest program made of its *_test.cpp files.
# Globbing keeps adding a module to adding its files.

function(tsr_area_library name dir)
  cmake_parse_arguments(A "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    # Nothing built in this area yet.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# How test programs are compiled. Their own code is built with -Og in the
# default build: the code under test, in the libraries, keeps -O2, and the
# tests compile about a third faster.
# They also compile a few files per unit: each file would otherwise parse
# and instantiate Asio, JSON and GoogleTest on its own, most of a cold build.
option(TSR_UNITY_BUILD "Compile the client library and the test programs a few files per unit" ON)
function(tsr_test_program name)
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og>)
  if(NOT TSR_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  # Included into a unit, a test file counts as a header to g++, which then
  # warns for every file-local type a template sees.
  target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  # Xlib's macros (None, Bool, Status) would break the headers of the files
  # after it in a unit: a file that includes it is compiled alone.
  get_target_property(srcs ${name} SOURCES)
  foreach(src IN LISTS srcs)
    file(STRINGS ${src} x11 REGEX "#include <(X11/|gdk/gdkx)" LIMIT_COUNT 1)
    if(x11)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(tsr_area_tests name dir)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  tsr_test_program(${name})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Suites named *OnX11Display type into the shared display: they take its lock.
  # ENVIRONMENT keeps one value: a list would split the property pairs and drop the lock.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-*OnX11Display.*"
    PROPERTIES ENVIRONMENT "TSR_BUILD_DIR=${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*OnX11Display.*"
    PROPERTIES ENVIRONMENT "TSR_BUILD_DIR=${PROJECT_BINARY_DIR}"
    RESOURCE_LOCK x11_display)
endfunction()
