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
foreach(entry IN LISTS cases)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 file)
  list(GET fields 1 include)
  file(WRITE "${WORK}/agent/${file}" "${include}\n")
endforeach()

execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${WORK}/plugin -DAGENT=${WORK}/agent -P "${CHECK}"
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
  string(FIND "${report}" "agent/${file}:" at)
  if(expect STREQUAL "fault" AND at LESS 0)
    list(APPEND wrong "agent/${file} not named")
  elseif(expect STREQUAL "clean" AND NOT at LESS 0)
    list(APPEND wrong "agent/${file} named although it includes nothing inside")
  endif()
endforeach()
if(wrong)
  list(JOIN wrong "; " text)
  message(FATAL_ERROR "check_layers_agent: ${text}\n--- the check said:\n${report}")
endif()
message(STATUS "check_layers_agent: every include of the plug-in's inside named, nothing else")
