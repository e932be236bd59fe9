# Shared build helpers. Our own code builds with -Wall -Wextra (and -Werror with DRIVER_WERROR,
# which the test script switches on); third-party headers are pulled in as system includes so
# their warnings never fail the build.
set(DRIVER_WARNINGS -Wall -Wextra)
if(DRIVER_WERROR)
  list(APPEND DRIVER_WARNINGS -Werror)
endif()

# driver_gcc12_false_positive(WARNINGS name... SOURCES file...)
#   g++ 12 at -O3 reports impossible accesses inside inlined standard-library code (for example
#   GCC bug 105651: -Wrestrict on `"(" + std::string`). The named warnings are switched off for
#   those files under g++ 12 only; every other compiler and file keeps them. Call it in the folder
#   whose CMakeLists.txt adds the target that compiles the files.
function(driver_gcc12_false_positive)
  cmake_parse_arguments(A "" "" "WARNINGS;SOURCES" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
     AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    list(TRANSFORM A_WARNINGS PREPEND -Wno-)
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${A_WARNINGS})
  endif()
endfunction()

# driver_include_root(TARGET SCOPE MODULE DIR)
#   Adds an include root that holds only DIR, under the name MODULE: `#include "MODULE/x.hpp"`
#   resolves for TARGET (and, with PUBLIC, for whatever links it) and for nothing else. The root
#   is a folder of the build tree with one link in it, so no other module can be reached through
#   it.
function(driver_include_root target scope module dir)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${module})
  set(link ${root}/${module})
  if(IS_SYMLINK ${link})
    file(READ_SYMLINK ${link} current)
    if(NOT current STREQUAL dir)
      file(REMOVE ${link})
    endif()
  endif()
  if(NOT IS_SYMLINK ${link})
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK ${dir} ${link} SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} ${root})
endfunction()

# driver_library(NAME SOURCES ... [LIBS ...])
#   The static library of one module folder (the folder of the calling CMakeLists.txt). Its own
#   headers are reached as "<folder>/x.hpp"; those of other modules only through LIBS, so a module
#   that includes a module it does not link (one above it) fails to build. Links are PUBLIC, so a
#   module linked only through another one still resolves: scripts/check-includes wants each
#   included module in LIBS itself.
function(driver_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  driver_include_root(${name} PUBLIC ${module} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS})
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${name} PUBLIC Boost::headers Threads::Threads ${A_LIBS})
  # The modules of src/ and proto/ (not the fixtures of tests/ that are built the same way).
  set(src_root ${CMAKE_SOURCE_DIR}/src)
  set(proto_root ${CMAKE_SOURCE_DIR}/proto)
  cmake_path(IS_PREFIX src_root ${CMAKE_CURRENT_SOURCE_DIR} in_src)
  cmake_path(IS_PREFIX proto_root ${CMAKE_CURRENT_SOURCE_DIR} in_proto)
  if((in_src OR in_proto) AND DRIVER_TESTS AND DRIVER_HEADER_CHECK)
    driver_header_check(${name} ${module})
  endif()
endfunction()

# driver_header_check(NAME MODULE)
#   Each header of the module folder compiles on its own: one generated source per header that
#   includes only that header (as "MODULE/x.hpp"), compiled with the library's include roots,
#   definitions and options in the default build. A header that leans on what its includer
#   happened to include first fails here.
function(driver_header_check name module)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  if(NOT headers)
    return()
  endif()
  set(sources)
  foreach(header IN LISTS headers)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${header}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${module}/${header}\"\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${name}_header_check OBJECT ${sources})
  target_link_libraries(${name}_header_check PRIVATE ${name})
  target_compile_definitions(${name}_header_check PRIVATE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
  target_compile_options(${name}_header_check PRIVATE $<TARGET_PROPERTY:${name},COMPILE_OPTIONS>)
endfunction()

# driver_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [OWN_MAIN])
#   A GoogleTest executable; each test case becomes its own ctest entry so ctest -j spreads them.
#   It reaches the modules it links (LIBS) and the fixtures as "tests/...".
#   OWN_MAIN: the sources bring main() (GoogleTest's is not linked).
function(driver_test name)
  cmake_parse_arguments(A "OWN_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  if(A_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock ${A_LIBS})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${A_LIBS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 120)
endfunction()
