# The layer check keeps a closed folder's inside to itself: in a small tree
# of a plug-in, a file of another folder that includes an inner header of
# process/, md5/, pipeline/ or intake/ fails the check and is named; one that
# includes the face, a file of the closed folder itself and another
# folder's test-hook header do not.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch dir> -P check_layers_faces.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/plugin/process/processes.h" "#pragma once\n")
file(WRITE "${WORK}/plugin/process/process_table.h" "#pragma once\n#include \"process/processes.h\"\n")
foreach(face IN ITEMS md5/md5.h pipeline/pipeline.h intake/intake.h)
  file(WRITE "${WORK}/plugin/${face}" "#pragma once\n")
endforeach()

# file under plugin/ -> its include, and whether the check must name it
set(cases
    "pipeline/inner.cpp|#include \"process/process_table.h\"|fault"
    "diag/inner.h|#include \"process/process_table.h\"|fault"
    "pipeline/face.cpp|#include \"process/processes.h\"|clean"
    "process/own.cpp|#include \"process/process_table.h\"|clean"
    "pipeline/hook_testing.h|#include \"process/process_table.h\"|clean"
    "diag/cache.cpp|#include \"md5/md5_cache.h\"|fault"
    "startup/db.cpp|#include \"md5/md5_db.h\"|fault"
    "process/md5_face.cpp|#include \"md5/md5.h\"|clean"
    "md5/own.cpp|#include \"md5/md5_cache.h\"|clean"
    "intake/stage.cpp|#include \"pipeline/stage.h\"|fault"
    "diag/pipe_face.cpp|#include \"pipeline/pipeline.h\"|clean"
    "startup/consumer.cpp|#include \"intake/consumer.h\"|fault"
    "startup/intake_face.cpp|#include \"intake/intake.h\"|clean"
    "startup/hook_testing.h|#include \"intake/etw_subscription.h\"|clean")
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  file(WRITE "${WORK}/plugin/${file}" "${include}\n")
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${WORK}/plugin -P "${CHECK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(report "${out}${err}")
set(wrong "")
if(rc EQUAL 0)
  list(APPEND wrong "the check passed")
endif()
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 file)
  list(GET fields 2 expect)
  string(FIND "${report}" "${file}:" at)
  if(expect STREQUAL "fault" AND at LESS 0)
    list(APPEND wrong "${file} not named")
  elseif(expect STREQUAL "clean" AND NOT at LESS 0)
    list(APPEND wrong "${file} named although it includes no other folder's inside")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "; " text)
  message(FATAL_ERROR "check_layers_faces: ${text}\n--- the check said:\n${report}")
endif()
message(STATUS "check_layers_faces: every include of a closed folder's inside from outside named, nothing else")
