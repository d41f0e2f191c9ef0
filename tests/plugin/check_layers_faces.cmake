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
include("${CMAKE_CURRENT_LIST_DIR}/check_layers_cases.cmake")
check_layers_run_cases(check_layers_faces "${WORK}/plugin" "" "includes no other folder's inside"
                       "every include of a closed folder's inside from outside named, nothing else" cases -DROOT=${WORK}/plugin)
