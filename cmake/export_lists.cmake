# The plug-in's export lists, made from one file of names at configure time:
# a module-definition file (.def, Windows) and a linker version script
# (.map, Linux). Each is written only when its content changes: both are
# inputs of the plug-in's link, so a rewrite at every configure (which
# scripts/run.sh runs each time) would relink it for nothing.
#   cap_export_lists(<names file> <output directory>)
cmake_minimum_required(VERSION 3.25)

# Writes `content` to `path` unless the file already holds exactly that.
function(kiv_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL content)
      return()
    endif()
  endif()
  # Whole or not at all: a new file renamed over the old one.
  file(WRITE "${path}.new" "${content}")
  file(RENAME "${path}.new" "${path}")
endfunction()

function(cap_export_lists names_file out_dir)
  file(STRINGS "${names_file}" exports REGEX "^[A-Za-z_][A-Za-z0-9_]*$")
  string(JOIN "\n    " def_body ${exports})
  kiv_write_if_changed("${out_dir}/cap_process.def" "EXPORTS\n    ${def_body}\n")
  string(JOIN ";\n    " map_body ${exports})
  kiv_write_if_changed("${out_dir}/cap_process.map" "{\n  global:\n    ${map_body};\n  local:\n    *;\n};\n")
endfunction()
