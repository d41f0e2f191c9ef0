# The layer check sees through the agent's includes: in a small tree of a
# plug-in and an agent, each include of the plug-in's inside (by a folder's
# name, by a relative path, through the directory above the plug-in) fails
# the check and is named, and an include of a top-level header is not.
#   cmake -DCHECK=<check_layers.cmake> -DWORK=<scratch dir> -P check_layers_agent.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/plugin/cap_process_api.h" "#pragma once\n")
file(WRITE "${WORK}/plugin/core/log.h" "#pragma once\n")
file(WRITE "${WORK}/plugin/startup/config.h" "#pragma once\n")

# file under agent/ -> its include, and whether the check must name it
set(cases
    "host/by_folder.cpp|#include \"startup/config.h\"|fault"
    "host/by_relative_path.cpp|#include \"../../plugin/core/log.h\"|fault"
    "base/by_directory_above.h|#include <plugin/startup/config.h>|fault"
    "host/top_level.cpp|#include \"cap_process_api.h\"|clean"
    "host/own_header.cpp|#include \"own_header.h\"|clean")
file(WRITE "${WORK}/agent/host/own_header.h" "#pragma once\n")
include("${CMAKE_CURRENT_LIST_DIR}/check_layers_cases.cmake")
check_layers_run_cases(check_layers_agent "${WORK}/agent" "agent/" "includes nothing inside"
                       "every include of the plug-in's inside named, nothing else" cases -DROOT=${WORK}/plugin -DAGENT=${WORK}/agent)
