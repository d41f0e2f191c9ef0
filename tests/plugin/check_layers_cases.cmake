# The runner of the layer check's own tests (check_layers_faces.cmake,
# check_layers_agent.cmake): writes each case's file under TREE/<file>,
# runs the check with the given definitions, and fails unless it fails,
# naming every case marked "fault" ("<shown><file>:") and no case marked
# "clean".
#   check_layers_run_cases(<name> <tree> <shown> <clean why> <all fine> <cases> <definitions...>)
# <cases>: the name of a list of "file|include|fault or clean".
function(check_layers_run_cases name tree shown clean_why all_fine cases_var)
  foreach(entry IN LISTS ${cases_var})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 file)
    list(GET fields 1 include)
    file(WRITE "${tree}/${file}" "${include}\n")
  endforeach()

  execute_process(COMMAND "${CMAKE_COMMAND}" ${ARGN} -P "${CHECK}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(report "${out}${err}")
  set(wrong "")
  if(rc EQUAL 0)
    list(APPEND wrong "the check passed")
  endif()
  foreach(entry IN LISTS ${cases_var})
    string(REPLACE "|" ";" fields "${entry}")
    list(GET fields 0 file)
    list(GET fields 2 expect)
    string(FIND "${report}" "${shown}${file}:" at)
    if(expect STREQUAL "fault" AND at LESS 0)
      list(APPEND wrong "${shown}${file} not named")
    elseif(expect STREQUAL "clean" AND NOT at LESS 0)
      list(APPEND wrong "${shown}${file} named although it ${clean_why}")
    endif()
  endforeach()
  if(wrong)
    list(JOIN wrong "; " text)
    message(FATAL_ERROR "${name}: ${text}\n--- the check said:\n${report}")
  endif()
  message(STATUS "${name}: ${all_fine}")
endfunction()
