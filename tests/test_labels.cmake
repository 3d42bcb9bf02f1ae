# Gives every test of kestrel_tests its ctest labels. ctest runs this after
# the tests that gtest_discover_tests found are added (the directory's
# TEST_INCLUDE_FILES), with these set by tests/CMakeLists.txt:
#   KESTREL_TEST_FILES        the test sources
#   KESTREL_TEST_LABEL_RULES  pairs of a label and a pattern of test names
# and the discovered names in kestrel_tests_TESTS. A test of a suite defined
# in a *_e2e_test.cpp file is "end-to-end", as is one that a rule labels so;
# every other is "unit". A name is matched as ctest lists it,
# Prefix/Suite.Case/Parameter.

# Each suite's file, from the lines that define its tests.
foreach(source IN LISTS KESTREL_TEST_FILES)
  file(STRINGS "${source}" definitions REGEX "^(TEST|TEST_F|TEST_P)\\(")
  get_filename_component(file "${source}" NAME_WE)
  foreach(definition IN LISTS definitions)
    string(REGEX REPLACE "^[A-Z_]+\\(([A-Za-z0-9_]+),.*" "\\1" suite "${definition}")
    set(kestrel_file_of_${suite} "${file}")
  endforeach()
endforeach()

list(LENGTH KESTREL_TEST_LABEL_RULES rule_words)
math(EXPR last_rule "${rule_words} - 2")
foreach(test IN LISTS kestrel_tests_TESTS)
  string(REGEX REPLACE "^([^/.]*/)?([^/.]*)\\..*" "\\2" suite "${test}")
  set(labels)
  if(kestrel_file_of_${suite} MATCHES "_e2e_test$")
    list(APPEND labels end-to-end)
  endif()
  foreach(at RANGE 0 ${last_rule} 2)
    math(EXPR pattern_at "${at} + 1")
    list(GET KESTREL_TEST_LABEL_RULES ${at} label)
    list(GET KESTREL_TEST_LABEL_RULES ${pattern_at} pattern)
    if(test MATCHES "${pattern}")
      list(APPEND labels ${label})
    endif()
  endforeach()
  list(FIND labels end-to-end found)
  if(found EQUAL -1)
    list(PREPEND labels unit)
  endif()
  list(REMOVE_DUPLICATES labels)
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
endforeach()
