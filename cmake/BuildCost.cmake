# What keeps a clean build affordable: precompiled headers shared by families
# of targets, and unity batches of small units.
#
# Every target compiles with one set of definitions and options (the
# sanitizers and the Asio/Beast definitions are global), so one precompiled
# header per family serves all its targets (REUSE_FROM); g++ refuses a header
# built with other flags (-Winvalid-pch, which CMake adds, turns that into a
# warning).

option(DRAVIK_UNITY_BUILD "Compile small units in batches (off: every unit alone, to check its includes)" ON)
# Few large batches: each batch compiles the templates and inline functions
# its units share once, which at -O0 is most of the cost of a unit.
set(DRAVIK_UNITY_BATCH_SIZE 64 CACHE STRING "Units per unity batch")

# lld links the sanitized test binaries in half the time of ld.bfd.
find_program(DRAVIK_LLD ld.lld)
if(DRAVIK_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The standard library and the formats every layer uses.
set(DRAVIK_PCH_BASE
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <spdlog/spdlog.h>)
# The network layer: Asio with coroutines, Beast's HTTP messages and streams.
set(DRAVIK_PCH_NET ${DRAVIK_PCH_BASE}
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/redirect_error.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core/tcp_stream.hpp> <boost/beast/http/message.hpp>
  <boost/beast/http/string_body.hpp>)
set(DRAVIK_PCH_TESTING <gtest/gtest.h> <gmock/gmock.h>)

# dravik_pch_family(<family> HEADERS <header>... LIBS <target>...): a target
# that only builds the family's header, with the flags `LIBS` bring.
function(dravik_pch_family family)
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  set(anchor ${PROJECT_BINARY_DIR}/pch/${family}.cpp)
  if(NOT EXISTS ${anchor})
    file(WRITE ${anchor} "// Only here so the precompiled header has a target.\n")
  endif()
  add_library(dravik_pch_${family} OBJECT ${anchor})
  target_link_libraries(dravik_pch_${family} PRIVATE ${ARG_LIBS})
  target_precompile_headers(dravik_pch_${family} PRIVATE ${ARG_HEADERS})
endfunction()

# dravik_use_pch(<target> <family>)
function(dravik_use_pch target family)
  target_precompile_headers(${target} REUSE_FROM dravik_pch_${family})
endfunction()

# dravik_unity(<target>... [BATCH_SIZE <units>]): batches of up to
# DRAVIK_UNITY_BATCH_SIZE units, or <units>. A unit goes to the first batch
# none of whose units declares at file level a name it declares too (a
# file-local kLogTarget, a test helper).
function(dravik_unity)
  if(NOT DRAVIK_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(ARG "" "BATCH_SIZE" "" ${ARGN})
  if(ARG_BATCH_SIZE)
    set(DRAVIK_UNITY_BATCH_SIZE ${ARG_BATCH_SIZE})
  endif()
  foreach(target IN LISTS ARG_UNPARSED_ARGUMENTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    # A batch includes .cpp files, which g++ then takes for headers and warns
    # of their file-local types; the build without batches still checks.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    dravik_unity_batches(${target})
  endforeach()
endfunction()

# Gives each unit of the target its batch (UNITY_GROUP). Names are read from
# unindented declarations: `<type> name(`, `name =`, `struct name : base {`,
# `using Name = type;` and the like, which is how file-local helpers are
# written here, each under the last `namespace a::b {` line above it (a
# file-local name lives in the anonymous namespace inside it, which a batch's
# units share). A unit with its own definitions or options compiles alone.
function(dravik_unity_batches target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batch_count 0)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE path)
    get_source_file_property(skip ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(defs ${path} TARGET_DIRECTORY ${target} COMPILE_DEFINITIONS)
    get_source_file_property(opts ${path} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
    if(skip OR defs OR opts)
      continue()
    endif()
    file(STRINGS ${path} lines REGEX "^(namespace [A-Za-z_][A-Za-z0-9_:]* *{|[A-Za-z][^;]*[ *&][A-Za-z_][A-Za-z0-9_]* *[(={[])")
    set(names "")
    set(aliases "")  # the unit's aliases, each one's meaning in alias_<name>
    set(scope "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^namespace ([A-Za-z_][A-Za-z0-9_:]*) *{")
        set(scope ${CMAKE_MATCH_1})
        continue()
      endif()
      # A repeated `using Name = type;` is legal; another type under the
      # same name is not.
      if(line MATCHES "^using ([A-Za-z_][A-Za-z0-9_]*) *=")
        set(alias ${scope}::${CMAKE_MATCH_1})
        list(APPEND aliases ${alias})
        string(MD5 "alias_${alias}" "${line}")
        continue()
      endif()
      if(line MATCHES "^(TEST|TYPED_TEST|INSTANTIATE_|namespace|using |return|template)")
        continue()
      endif()
      if(line MATCHES "^(struct|class|union|enum class|enum struct|enum) ([A-Za-z_][A-Za-z0-9_]*)")
        list(APPEND names ${scope}::${CMAKE_MATCH_2})
      elseif(line MATCHES "^[^(={[]*[ *&]([A-Za-z_][A-Za-z0-9_]*) *[(={[]")
        list(APPEND names ${scope}::${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(chosen "")
    set(batch 0)
    while(batch LESS batch_count)
      if(batch_${batch}_size LESS DRAVIK_UNITY_BATCH_SIZE)
        set(clash FALSE)
        foreach(name IN LISTS names)
          if(name IN_LIST batch_${batch}_names OR DEFINED "batch_${batch}_alias_${name}")
            set(clash TRUE)
            break()
          endif()
        endforeach()
        foreach(alias IN LISTS aliases)
          if(alias IN_LIST batch_${batch}_names OR (DEFINED "batch_${batch}_alias_${alias}"
              AND NOT "${batch_${batch}_alias_${alias}}" STREQUAL "${alias_${alias}}"))
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(chosen ${batch})
          break()
        endif()
      endif()
      math(EXPR batch "${batch} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen ${batch_count})
      math(EXPR batch_count "${batch_count} + 1")
      set(batch_${chosen}_size 0)
      set(batch_${chosen}_names "")
    endif()
    list(APPEND batch_${chosen}_names ${names})
    foreach(alias IN LISTS aliases)
      set("batch_${chosen}_alias_${alias}" "${alias_${alias}}")
    endforeach()
    math(EXPR batch_${chosen}_size "${batch_${chosen}_size} + 1")
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP batch_${chosen})
  endforeach()
endfunction()
