# Project-wide compile and link settings and helpers.

set(KIV_COMMON_WARNINGS -Wall -Wextra -Wconversion -Wsign-conversion -Wshadow -Wformat=2
    -Wno-format-nonliteral -Wundef -Wcast-qual)
if(CAP_WERROR)
  list(APPEND KIV_COMMON_WARNINGS -Werror)
endif()

if(WIN32)
  # Nothing of the MinGW runtime may be needed at run time: libgcc, libstdc++
  # and winpthread are linked statically into every binary.
  add_link_options(-static -static-libgcc -static-libstdc++)
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 UNICODE _UNICODE)
else()
  # Binaries find each other in the program directory.
  set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
  set(CMAKE_BUILD_RPATH "\$ORIGIN")
  set(CMAKE_INSTALL_RPATH "\$ORIGIN")
  add_compile_definitions(_GNU_SOURCE)
endif()

# Source files named *_win.cpp build only for Windows, *_linux.cpp only for
# Linux; everything else builds for both.
function(kiv_platform_sources out_var)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB files CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
    foreach(f IN LISTS files)
      if(WIN32 AND f MATCHES "_linux\\.(cpp|c)$")
        continue()
      endif()
      if(NOT WIN32 AND f MATCHES "_win\\.(cpp|c)$")
        continue()
      endif()
      list(APPEND result ${f})
    endforeach()
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

function(kiv_warnings target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KIV_COMMON_WARNINGS} -Wold-style-cast -Wnon-virtual-dtor>
    $<$<COMPILE_LANGUAGE:C>:${KIV_COMMON_WARNINGS}>)
endfunction()

# A shared library under the agent's own file name: "<name>.dll" on Windows,
# "<name>.so" on Linux, whatever dots the name holds.
function(kiv_shared_library target file_name)
  add_library(${target} SHARED ${ARGN})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${file_name})
  if(WIN32)
    set_target_properties(${target} PROPERTIES SUFFIX ".dll" IMPORT_PREFIX "" IMPORT_SUFFIX ".dll.a")
  else()
    # The soname is the file name, so dependents record it bare and find it
    # through their $ORIGIN run path.
    set_target_properties(${target} PROPERTIES SUFFIX ".so")
    target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
  endif()
  kiv_warnings(${target})
endfunction()
