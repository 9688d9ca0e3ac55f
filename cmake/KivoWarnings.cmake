# Our own code compiles with these warnings, as errors with KIVO_WERROR; third-party
# sources get their own flags.
# (-Wnull-dereference is left out: GCC 12 reports false positives inside Asio after inlining.
# GCC 12 also inlines Asio's coroutine frame allocation into coroutines and then reports the
# pair as mismatched, so -Wmismatched-new-delete is off for it; the sanitized build still
# catches a real mismatch when it runs. At -O3, the Release configuration's level, GCC 12
# takes the memcpy inside libstdc++'s string concatenation and insert for an overlapping
# copy after inlining (-Wrestrict, in any file that joins a literal and a string), so the
# warning is off for it there; lower levels keep it.)
function(kivo_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic $<$<BOOL:${KIVO_WERROR}>:-Werror>
    -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor> -Wcast-align -Wunused
    $<$<COMPILE_LANGUAGE:CXX>:-Woverloaded-virtual> -Wimplicit-fallthrough -Wformat=2
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-mismatched-new-delete>
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>:-Wno-restrict>)
endfunction()

# Layering. Every target of ours owns one folder (the folder of the CMakeLists.txt that
# makes it, without its tests/ and without subfolders that hold a CMakeLists.txt of their
# own) and exposes only that folder, through an include tree of its own:
# <build>/include/<target>/<folder>/<entry> links to each entry of the folder, so
# `#include "kivo-core/files/part.hpp"` finds the header only in code that links the
# target owning kivo-core/files. On top of that the layer check (KivoLayerCheck.cmake)
# runs before a target compiles and fails the build when one of its files includes a
# folder of a target that is not one of its direct dependencies, a header of a target
# with a public surface (PUBLIC_HEADERS) that is not on it, or a confined third-party
# header outside the place allowed to use it (kivo_confine). Fixtures and tests
# (INTERNALS) may include any header of what they link. A folder's internal/ subfolder
# stays out of that tree: it is in the target's own include path and in that of
# <target>_internal, which only tests and fixtures link.
set(KIVO_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
set(KIVO_LAYER_MAP ${PROJECT_BINARY_DIR}/kivo-layers.cmake)
set_property(GLOBAL PROPERTY KIVO_OWNERS "")
set_property(GLOBAL PROPERTY KIVO_CONFINED "")
set_property(GLOBAL PROPERTY KIVO_PUBLIC "")

# A third-party header (a prefix of its include path) that only files below the given
# paths (prefixes relative to the repository root) may include.
function(kivo_confine header)
  cmake_parse_arguments(ARG "" "" "TO" ${ARGN})
  string(REPLACE ";" "," allowed "${ARG_TO}")
  set_property(GLOBAL APPEND PROPERTY KIVO_CONFINED "${header}|${allowed}")
endfunction()

# The files of the current folder that belong to its target: every match of the globs
# below it, outside tests/ and outside subfolders that have a CMakeLists.txt of their own.
function(_kivo_own_files out)
  set(globs)
  foreach(pattern ${ARGN})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${globs})
  file(GLOB_RECURSE nested CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(FILTER found EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/(.*/)?tests/")
  foreach(n ${nested})
    get_filename_component(dir ${n} DIRECTORY)
    list(FILTER found EXCLUDE REGEX "^${dir}/")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Builds the include tree of `name` for the current folder and registers the folder as
# the target's.
function(_kivo_expose name)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(tree ${KIVO_INCLUDE_ROOT}/${name})
  file(REMOVE_RECURSE ${tree})
  file(MAKE_DIRECTORY ${tree}/${folder})
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry ${entries})
    set(path ${CMAKE_CURRENT_SOURCE_DIR}/${entry})
    if(entry STREQUAL "CMakeLists.txt" OR entry STREQUAL "tests" OR entry STREQUAL "internal"
       OR EXISTS ${path}/CMakeLists.txt)
      continue()
    endif()
    file(CREATE_LINK ${path} ${tree}/${folder}/${entry} SYMBOLIC)
  endforeach()
  # The folder's internal/ headers: the target's own sources and the tests that link
  # <name>_internal see them, no other target does.
  if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/internal)
    set(inner ${KIVO_INCLUDE_ROOT}/${name}_internal)
    file(REMOVE_RECURSE ${inner})
    file(MAKE_DIRECTORY ${inner}/${folder})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/internal ${inner}/${folder}/internal SYMBOLIC)
    set(${name}_internal_tree ${inner} PARENT_SCOPE)
  endif()
  set_property(GLOBAL APPEND PROPERTY KIVO_OWNERS "${folder}=${name}")
  set_target_properties(${name} PROPERTIES KIVO_FOLDER ${folder})
  set(${name}_tree ${tree} PARENT_SCOPE)
endfunction()

# Runs the layer check over `files` before `name` compiles; `deps` are its direct
# dependencies; `internals` lets it include any header of them.
function(_kivo_layer_check name deps files internals)
  set(deps_ours)
  foreach(d ${deps})
    if(d MATCHES "^kivo_")
      list(APPEND deps_ours ${d})
    endif()
  endforeach()
  set(list_file ${PROJECT_BINARY_DIR}/layers/${name}.files)
  string(REPLACE ";" "\n" lines "${files}")
  file(WRITE ${list_file}.new "${lines}\n")
  file(COPY_FILE ${list_file}.new ${list_file} ONLY_IF_DIFFERENT)
  set(stamp ${PROJECT_BINARY_DIR}/layers/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DTARGET=${name} "-DDEPS=${deps_ours}" -DFILES=${list_file} -DINTERNALS=${internals}
            -DMAP=${KIVO_LAYER_MAP} -DROOT=${PROJECT_SOURCE_DIR} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/KivoLayerCheck.cmake
    DEPENDS ${files} ${list_file} ${KIVO_LAYER_MAP} ${PROJECT_SOURCE_DIR}/cmake/KivoLayerCheck.cmake
    COMMENT "Checking the includes of ${name}"
    VERBATIM)
  add_custom_target(${name}_layers DEPENDS ${stamp})
  add_dependencies(${name} ${name}_layers)
endfunction()

# A library of ours made of its folder: kivo_library(name [SHARED | INTERFACE]
# [INTERNALS] [SOURCES ...] [PUBLIC ...] [PRIVATE ...] [PUBLIC_HEADERS ...]). Without
# SOURCES, every .cpp of the folder is a source; an INTERFACE library is its headers
# only. PUBLIC are the dependencies its headers use, PRIVATE those only its sources use;
# both are its direct dependencies for the layer check. PUBLIC_HEADERS (paths in the
# folder) are the only headers other targets may include, unless they are INTERNALS.
# Tests and their fixtures compile as unity sources, a few files to a unit: they share
# heavy headers (Asio, Beast, GoogleTest) and the templates those instantiate, so this
# about halves their compile time. Names at file scope of such files must not clash within
# a target. Our libraries compile one file at a time unless KIVO_UNITY_LIBS is on (the
# build script turns it on); their file-scope names must not clash within a library
# either, and only a build without it shows a file that leans on a neighbour's includes.
# GCC's subobject-linkage warning misfires on unity sources (types of an anonymous
# namespace inside a header's coroutine frame).
function(_kivo_unity name)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  target_compile_options(${name} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
endfunction()

function(kivo_library name)
  cmake_parse_arguments(ARG "SHARED;INTERFACE;INTERNALS" "" "SOURCES;PUBLIC;PRIVATE;PUBLIC_HEADERS" ${ARGN})
  _kivo_own_files(headers *.hpp *.h)
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  elseif(NOT ARG_INTERFACE)
    _kivo_own_files(sources *.cpp)
  endif()
  if(ARG_INTERFACE)
    add_library(${name} INTERFACE ${headers})
  elseif(ARG_SHARED)
    add_library(${name} SHARED ${sources} ${headers})
  else()
    add_library(${name} STATIC ${sources} ${headers})
  endif()
  _kivo_expose(${name})
  if(ARG_PUBLIC_HEADERS)
    get_target_property(folder ${name} KIVO_FOLDER)
    set(listed)
    foreach(h ${ARG_PUBLIC_HEADERS})
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${h})
        message(FATAL_ERROR "${name}: public header ${h} does not exist")
      endif()
      list(APPEND listed ${folder}/${h})
    endforeach()
    string(REPLACE ";" "," listed "${listed}")
    set_property(GLOBAL APPEND PROPERTY KIVO_PUBLIC "${name}|${listed}")
  endif()
  if(${name}_internal_tree)
    target_include_directories(${name} PRIVATE ${${name}_internal_tree})
    add_library(${name}_internal INTERFACE)
    target_include_directories(${name}_internal INTERFACE ${${name}_internal_tree})
    target_link_libraries(${name}_internal INTERFACE ${name})
  endif()
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${name} INTERFACE ${${name}_tree})
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC})
  else()
    target_include_directories(${name} PUBLIC ${${name}_tree})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
    kivo_warnings(${name})
    _kivo_layer_check(${name} "${ARG_PUBLIC};${ARG_PRIVATE}" "${sources};${headers}" "${ARG_INTERNALS}")
    if((ARG_INTERNALS AND KIVO_UNITY_TESTS) OR (NOT ARG_INTERNALS AND KIVO_UNITY_LIBS))
      _kivo_unity(${name})
    endif()
  endif()
  get_target_property(folder ${name} KIVO_FOLDER)
  if(NOT ARG_INTERNALS AND folder MATCHES "^(kivo-core|kivo-proto|kivo-ffi|kivo-platform-keys|app)(/|$)"
     AND NOT folder MATCHES "(^|/)tests(/|$)")
    set(includes)
    foreach(h ${headers})
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${h})
      list(APPEND includes ${rel})
    endforeach()
    kivo_check_headers(${name} HEADERS ${includes})
  endif()
endfunction()

# A test binary registered with CTest, made of SOURCES and linking LIBS. Headers of its
# own folder are included by their bare name; it may include any header of LIBS.
function(kivo_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  kivo_warnings(${name})
  # The headers beside its sources are its own (a library's tests/ folder, not the library).
  set(headers)
  foreach(src ${ARG_SOURCES})
    get_filename_component(dir ${src} DIRECTORY)
    file(GLOB beside CONFIGURE_DEPENDS ${dir}/*.hpp)
    list(APPEND headers ${beside})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  _kivo_layer_check(${name} "${ARG_LIBS}" "${ARG_SOURCES};${headers}" ON)
  if(KIVO_UNITY_TESTS)
    _kivo_unity(${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# The layer check for a program of ours that is no library (the main job): its FILES may
# include only what its LIBS offer to others.
function(kivo_check_includes name)
  cmake_parse_arguments(ARG "" "" "FILES;LIBS" ${ARGN})
  set(files)
  foreach(f ${ARG_FILES})
    list(APPEND files ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  _kivo_layer_check(${name} "${ARG_LIBS}" "${files}" OFF)
endfunction()

# Headers that must compile on their own: kivo_check_headers(name HEADERS ...) takes them
# as they are included (`kivo-core/files/part.hpp`). With KIVO_HEADER_CHECK, each is
# compiled alone by a generated source that includes it twice (a C header as C), so a
# header missing an include or its guard fails the build, which unity sources hide. A
# target's headers make an OBJECT library, <name>_headers, made at the end of its folder
# with the target's include folders, definitions, options and dependencies; the target
# kivo_header_check (in the default build) builds them all. Our libraries' own headers
# (not those of testing/ or tests/) are added by kivo_library.
function(kivo_check_headers name)
  cmake_parse_arguments(ARG "" "" "HEADERS" ${ARGN})
  if(NOT KIVO_HEADER_CHECK)
    return()
  endif()
  get_target_property(listed ${name} KIVO_CHECKED_HEADERS)
  if(NOT listed)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _kivo_header_check [[${name}]])")
  endif()
  set_property(TARGET ${name} APPEND PROPERTY KIVO_CHECKED_HEADERS ${ARG_HEADERS})
endfunction()

function(_kivo_header_check name)
  get_target_property(includes ${name} KIVO_CHECKED_HEADERS)
  list(REMOVE_DUPLICATES includes)
  set(sources)
  foreach(inc ${includes})
    set(src ${PROJECT_BINARY_DIR}/header_check/${inc})
    set(text "#include \"${inc}\"\n#include \"${inc}\"\n")
    if(inc MATCHES "\\.h$")
      string(APPEND src .c)
      # ISO C wants a declaration in a unit (a header may hold only macros).
      string(APPEND text "typedef int kivo_header_check;\n")
    else()
      string(APPEND src .cpp)
    endif()
    file(CONFIGURE OUTPUT ${src} CONTENT "${text}" @ONLY)
    list(APPEND sources ${src})
  endforeach()
  set(check ${name}_headers)
  add_library(${check} OBJECT ${sources})
  set_target_properties(${check} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF UNITY_BUILD OFF)
  get_target_property(type ${name} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${check} PRIVATE ${name})
    kivo_warnings(${check})
  else()
    foreach(prop INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS LINK_LIBRARIES)
      get_target_property(values ${name} ${prop})
      if(values)
        # Entries made from another folder carry that folder's scope marker.
        list(FILTER values EXCLUDE REGEX "^::@")
        set_property(TARGET ${check} APPEND PROPERTY ${prop} ${values})
      endif()
    endforeach()
  endif()
  set_property(GLOBAL APPEND PROPERTY KIVO_HEADER_CHECKS ${check})
endfunction()

# The target that builds every header check; called once, after every target is made.
function(kivo_write_header_checks)
  if(KIVO_HEADER_CHECK)
    get_property(checks GLOBAL PROPERTY KIVO_HEADER_CHECKS)
    add_custom_target(kivo_header_check ALL)
    add_dependencies(kivo_header_check ${checks})
  endif()
endfunction()

# Writes the table of folders, public surfaces and confined headers the layer check
# reads; called once, after every target is made.
function(kivo_write_layer_map)
  get_property(owners GLOBAL PROPERTY KIVO_OWNERS)
  get_property(confined GLOBAL PROPERTY KIVO_CONFINED)
  get_property(public GLOBAL PROPERTY KIVO_PUBLIC)
  file(WRITE ${KIVO_LAYER_MAP}.new
       "set(KIVO_OWNERS \"${owners}\")\nset(KIVO_CONFINED \"${confined}\")\nset(KIVO_PUBLIC \"${public}\")\n")
  file(COPY_FILE ${KIVO_LAYER_MAP}.new ${KIVO_LAYER_MAP} ONLY_IF_DIFFERENT)
endfunction()
