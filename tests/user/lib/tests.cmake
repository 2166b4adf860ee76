# The test init's own accounting: a passed case, a failed case, a program
# killed before its last case, one that reports nothing and one that does
# not exist add up to one pass and four failures, each program named.
xumel_user_program(lib/xtest_report)
xumel_user_executable(user-lib-xtest_silent lib/xtest_silent
  SOURCES ${XUMEL_USER_TESTS}/lib/xtest_silent.c)
xumel_user_test(user_lib_xtest_report
  PROGRAMS lib/xtest_report lib/xtest_silent
  RUN lib/xtest_report,lib/xtest_silent,lib/xtest_missing
  RUNNER_ARGS --expect-closing "1 passed, 4 failed"
  EXPECT "^xtest: FAIL report.report_fails: "
         "^xtest: FAIL lib/xtest_report: killed by signal 15 .* after 2 of 3 cases$"
         "^xtest: FAIL lib/xtest_silent: ran no cases$"
         "^xtest: FAIL lib/xtest_missing: exec /xtest/lib/xtest_missing: ")
