# quillon_library(<target> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per package folder; headers are included as
# "common/base/error.h" relative to the repository root.
function(quillon_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quillon_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT seconds])
# A GoogleTest program registered with CTest as one test per case.
function(quillon_test target)
  if(NOT QUILLON_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Test files share most of their headers (GoogleTest, the JSON library,
  # the packages under test): compiled a few to one unit, they are read
  # once per batch. Small batches keep a change rebuilding little and the
  # two cores of a small machine both busy.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${QUILLON_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 4)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  # Tables of cases name only the fields a case sets (designated
  # initializers); g++ 12 warns about the fields left to their defaults.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # Tests find the source tree and the built programs through these.
  target_compile_definitions(${target} PRIVATE
    QUILLON_SOURCE_DIR="${CMAKE_SOURCE_DIR}" QUILLON_BUILD_DIR="${CMAKE_BINARY_DIR}")
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  include(GoogleTest)
  gtest_discover_tests(${target}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()
