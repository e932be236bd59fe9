# Shared build helpers. Our own code builds with -Wall -Wextra -Werror; third-party headers are
# pulled in as system includes so their warnings never fail the build.
set(DRIVER_WARNINGS -Wall -Wextra -Werror
    # g++ 12 false positive on asio's awaitable frame allocator
    -Wno-mismatched-new-delete)

# driver_library(NAME SOURCES ... [LIBS ...])
#   A static library of the service; every module sees src/ and the project root as include roots.
function(driver_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS})
  target_compile_definitions(${name} PUBLIC BOOST_ASIO_NO_DEPRECATED)
  target_link_libraries(${name} PUBLIC Boost::headers Threads::Threads ${A_LIBS})
endfunction()

# driver_test(NAME SOURCES ... [LIBS ...] [LABELS ...])
#   A GoogleTest executable; each test case becomes its own ctest entry so ctest -j spreads them.
function(driver_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${DRIVER_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main ${A_LIBS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT 120)
endfunction()
