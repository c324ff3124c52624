include(GoogleTest)

# lumetra_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l1 l2])
# One GoogleTest binary; each test case becomes a CTest test with the given labels.
# The label "concurrency" marks suites that also run under ThreadSanitizer;
# "display" marks suites that need the X server that the test command starts; they run
# one at a time.
function(lumetra_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY LUMETRA_CONCURRENCY_TESTS ${name})
  endif()
  # Tests on the one X server change its active window and focus: one at a time.
  set(lock "")
  if("display" IN_LIST T_LABELS)
    set(lock RESOURCE_LOCK display)
  endif()
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${T_LABELS}" ${lock}
    DISCOVERY_TIMEOUT 60)
endfunction()

# The suites that also run under ThreadSanitizer: `ninja concurrency_tests` builds just those.
function(lumetra_concurrency_target)
  get_property(names GLOBAL PROPERTY LUMETRA_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests)
  if(names)
    add_dependencies(concurrency_tests ${names})
  endif()
endfunction()
