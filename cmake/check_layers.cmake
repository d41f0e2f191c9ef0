# Fails when a file of the plug-in includes a header of a folder above its
# own: the folders form layers, each using only the ones listed before it,
# so no two folders can depend on each other.
#   cmake -DROOT=<plugin dir> -P check_layers.cmake
# Folders of the agent (plugins/) and the top-level headers are outside the
# layers; a folder missing from the list is an error, so a new one has to
# take its place here.
# It also fails when a file of the plug-in includes a test-hook header
# (*_testing.h): those are for the tests, and one hook header may build on
# another, but nothing of the product may reach them. The state a hook sets
# is declared in the module's *_internal.h, which the product includes.
# A folder that has a face (below) is closed: from outside it, only its face
# may be included; its other headers are its inside, for its own files and
# for the tests. Test-hook headers elsewhere may reach it, as the tests do.
# With AGENT (the agent's side: base library, stand-ins, host) it fails as
# well when a file there includes anything of the plug-in but its top-level
# headers, whether by a plug-in folder's name or by a relative path.
#   cmake -DROOT=<plugin dir> [-DAGENT=<agent dir>] -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT)
  message(FATAL_ERROR "check_layers: ROOT not given")
endif()

# Bottom first: the ground (context, allocation, lists, log), the OS seam,
# the MD5 cache, the process layer, the pipeline, the event intake, the
# operators' commands, and start-up, which alone knows every module.
set(layers core os md5 process pipeline intake diag startup)
# The one header a closed folder shows the others.
set(faces intake/intake.h md5/md5.h pipeline/pipeline.h process/processes.h)

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/*.cpp" "${ROOT}/*.h")
set(faults "")
foreach(source IN LISTS sources)
  if(NOT source MATCHES "_testing\\.h$")
    file(STRINGS "${ROOT}/${source}" hooks REGEX "^#include [\"<][^\">]*_testing\\.h[\">]")
    foreach(line IN LISTS hooks)
      list(APPEND faults "${source}: a test-hook header in the product (${line})")
    endforeach()
  endif()
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(folder STREQUAL source)
    continue()  # top-level headers (the ABI) stand outside the layers
  endif()
  list(FIND layers "${folder}" rank)
  if(rank LESS 0)
    list(APPEND faults "${source}: folder '${folder}' has no layer")
    continue()
  endif()
  file(STRINGS "${ROOT}/${source}" includes REGEX "^#include \"[A-Za-z0-9_]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([A-Za-z0-9_]+)/.*" "\\1" target "${line}")
    if(target STREQUAL "plugins")
      continue()  # the sibling plug-ins' interfaces
    endif()
    if(NOT target STREQUAL folder AND NOT source MATCHES "_testing\\.h$")
      foreach(face IN LISTS faces)
        string(REGEX MATCH "^[^/]+" closed "${face}")
        if(target STREQUAL closed AND NOT line MATCHES "^#include \"${face}\"")
          list(APPEND faults "${source}: ${folder}/ includes the inside of ${closed}/, whose face is ${face} (${line})")
        endif()
      endforeach()
    endif()
    list(FIND layers "${target}" target_rank)
    if(target_rank LESS 0 OR target_rank GREATER rank)
      list(APPEND faults "${source}: ${folder}/ includes ${target}/ (${line})")
    endif()
    # The OS seam holds OS calls only: of the ground it takes allocation,
    # the log, the lock types and the guard at the C boundary, never the
    # plug-in's state.
    if(folder STREQUAL "os" AND target STREQUAL "core" AND NOT line MATCHES "^#include \"core/(alloc|log|lock|guard)\.h\"")
      list(APPEND faults "${source}: os/ takes only core/alloc.h, core/log.h, core/lock.h and core/guard.h (${line})")
    endif()
  endforeach()
endforeach()

# The agent's side sees the plug-in from outside: of it only the top-level
# headers. An include is looked for beside the including file, in the
# plug-in's directory and in the one above it (an include path the agent
# might be given); found inside a folder of the plug-in, it is a fault.
set(agent_note "")
if(DEFINED AGENT)
  get_filename_component(AGENT "${AGENT}" ABSOLUTE)
  get_filename_component(real_root "${ROOT}" REALPATH)
  get_filename_component(above_root "${ROOT}" DIRECTORY)
  file(GLOB_RECURSE agent_files RELATIVE "${AGENT}" "${AGENT}/*.cpp" "${AGENT}/*.c" "${AGENT}/*.h")
  foreach(file IN LISTS agent_files)
    get_filename_component(here "${AGENT}/${file}" DIRECTORY)
    file(STRINGS "${AGENT}/${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" name "${line}")
      foreach(base IN ITEMS "${here}" "${ROOT}" "${above_root}")
        if(NOT EXISTS "${base}/${name}" OR IS_DIRECTORY "${base}/${name}")
          continue()
        endif()
        get_filename_component(found "${base}/${name}" REALPATH)
        file(RELATIVE_PATH inside "${real_root}" "${found}")
        if(NOT inside MATCHES "^\\.\\./" AND inside MATCHES "/")
          list(APPEND faults "agent/${file}: the agent includes the plug-in's inside ${inside} (${line})")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  list(LENGTH agent_files agent_count)
  set(agent_note ", ${agent_count} of the agent's files include only the plug-in's top-level headers")
endif()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "check_layers: includes against the layers (${layers}), of test hooks, of a closed folder's inside (faces: ${faces}) or of the plug-in's inside from the agent:\n  ${text}")
endif()
list(LENGTH sources count)
message(STATUS "check_layers: ${count} files, no include against the layers, no test hook in the product, no closed folder's inside from outside it${agent_note}")
