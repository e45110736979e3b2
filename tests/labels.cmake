# Read by CTest after a test binary's discovered tests (see
# portvane_add_test_binary in tests/CMakeLists.txt): gives each test the
# labels `slow` and `root` where the filters say so. Set before inclusion:
#   portvane_label_tests      the discovered test names
#   portvane_label_base       the binary's own label
#   portvane_label_needs_root whether tests need root unless named below
#   portvane_label_any_user   gtest filter of the tests that run as any user
#   portvane_label_slow       gtest filter of the tests that take seconds

# The gtest filter as one regular expression per side: positive patterns
# (all tests when none stand before the '-'), then the exceptions after it.
# '*' is any run of characters, '?' one.
function(portvane_filter_regex filter out_positive out_negative)
  string(FIND "${filter}" "-" dash)
  if(dash EQUAL -1)
    set(sides "${filter}" "")
  else()
    string(SUBSTRING "${filter}" 0 ${dash} positive)
    math(EXPR after "${dash} + 1")
    string(SUBSTRING "${filter}" ${after} -1 negative)
    if(positive STREQUAL "")
      set(positive "*")
    endif()
    set(sides "${positive}" "${negative}")
  endif()
  set(regexes "")
  foreach(side IN LISTS sides)
    string(REPLACE ":" ";" patterns "${side}")
    set(alternatives "")
    foreach(pattern IN LISTS patterns)
      if(pattern STREQUAL "")
        continue()
      endif()
      string(REGEX REPLACE "([][.+^$(){}|\\\\])" "\\\\\\1" pattern "${pattern}")
      string(REPLACE "*" ".*" pattern "${pattern}")
      string(REPLACE "?" "." pattern "${pattern}")
      list(APPEND alternatives "${pattern}")
    endforeach()
    if(alternatives)
      list(JOIN alternatives "|" joined)
      list(APPEND regexes "^(${joined})$")
    else()
      # Matches no test name.
      list(APPEND regexes "^$")
    endif()
  endforeach()
  list(GET regexes 0 positive_regex)
  list(GET regexes 1 negative_regex)
  set(${out_positive} "${positive_regex}" PARENT_SCOPE)
  set(${out_negative} "${negative_regex}" PARENT_SCOPE)
endfunction()

portvane_filter_regex("${portvane_label_any_user}" portvane_any_user_yes portvane_any_user_no)
portvane_filter_regex("${portvane_label_slow}" portvane_slow_yes portvane_slow_no)
foreach(portvane_test IN LISTS portvane_label_tests)
  set(portvane_labels "${portvane_label_base}")
  if(portvane_test MATCHES "${portvane_slow_yes}" AND NOT portvane_test MATCHES "${portvane_slow_no}")
    list(APPEND portvane_labels slow)
  endif()
  if(portvane_label_needs_root AND NOT (portvane_test MATCHES "${portvane_any_user_yes}" AND
                                        NOT portvane_test MATCHES "${portvane_any_user_no}"))
    list(APPEND portvane_labels root)
  endif()
  if(NOT portvane_labels STREQUAL portvane_label_base)
    set_tests_properties("${portvane_test}" PROPERTIES LABELS "${portvane_labels}")
  endif()
endforeach()
