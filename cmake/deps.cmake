# Third-party libraries. Linux: Debian's packages. Windows: zlib from the
# MinGW package, SQLite, cJSON and GoogleTest built by scripts/setup.sh
# into a cache outside the tree (CAP_DEPS_PREFIX, on the find root path).

find_package(Threads REQUIRED)
if(WIN32)
  # FindZLIB prefers the import library libz.dll.a, which would make every
  # binary need zlib1.dll at run time.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)

find_path(SQLITE3_INCLUDE_DIR sqlite3.h REQUIRED)
find_library(SQLITE3_LIBRARY NAMES sqlite3 REQUIRED)
add_library(dep::sqlite3 INTERFACE IMPORTED)
target_include_directories(dep::sqlite3 INTERFACE ${SQLITE3_INCLUDE_DIR})
target_link_libraries(dep::sqlite3 INTERFACE ${SQLITE3_LIBRARY})

find_path(CJSON_INCLUDE_DIR cjson/cJSON.h REQUIRED)
find_library(CJSON_LIBRARY NAMES cjson REQUIRED)
add_library(dep::cjson INTERFACE IMPORTED)
target_include_directories(dep::cjson INTERFACE ${CJSON_INCLUDE_DIR})
target_link_libraries(dep::cjson INTERFACE ${CJSON_LIBRARY})
if(WIN32)
  # Built as a plain static library: nothing of it is exported from our DLLs.
  target_compile_definitions(dep::cjson INTERFACE CJSON_HIDE_SYMBOLS)
endif()


if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()

find_package(GTest CONFIG REQUIRED)
if(CAP_BENCH)
  find_package(benchmark REQUIRED)
endif()
