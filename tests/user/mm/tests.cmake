xumel_user_program(mm/map_test)
xumel_user_program(mm/mm_test)
# The mapping calls first; the last case of mm_test runs memory out: the
# killer names the program it ends.
xumel_user_test(user_mm PROGRAMS mm/map_test mm/mm_test TIMEOUT 60
  EXPECT "Out of memory: kill process [0-9]+ \\(mm_test\\) score [0-9]+ or a child")
