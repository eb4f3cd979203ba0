# Run after a test program is built (cmake -P): lists its cases and writes OUT, a ctest file
# that registers the program as shards of about SIZE cases each, through GoogleTest's own
# sharding (every case runs in exactly one shard, in the order the program lists them).
# A sanitizer build pays about half a second for each start of a test program; one start per
# shard instead of one per case saves most of that.
foreach(var PROGRAM NAME SIZE TIMEOUT OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "shards.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listed
                RESULT_VARIABLE code TIMEOUT 120)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${code})")
endif()
# A case's line starts with two spaces; its suite's line does not.
string(REGEX MATCHALL "\n  [^\n]+" cases "\n${listed}")
list(LENGTH cases count)
math(EXPR shards "(${count} + ${SIZE} - 1) / ${SIZE}")
if(shards LESS 1)
  set(shards 1)
endif()

set(text "")
math(EXPR last "${shards} - 1")
foreach(index RANGE ${last})
  set(test "${NAME}_shard_${index}_of_${shards}")
  string(APPEND text "add_test([==[${test}]==] [==[${PROGRAM}]==])\n"
         "set_tests_properties([==[${test}]==] PROPERTIES TIMEOUT ${TIMEOUT} ENVIRONMENT "
         "[==[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}]==])\n")
endforeach()
file(WRITE "${OUT}" "${text}")
