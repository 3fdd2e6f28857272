# Shared target helpers: warnings, sanitizers, one static library per subsystem folder,
# one test executable per test source.

add_library(mvs_build_flags INTERFACE)
target_compile_options(mvs_build_flags INTERFACE -Wall -Wextra)
if(MVS_WERROR)
  target_compile_options(mvs_build_flags INTERFACE -Werror)
  # g++ 12 at -O3 reports std::string's own inlined copies as overlapping (a known false
  # -Wrestrict); keep it a warning so Release builds with -Werror still go through.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(mvs_build_flags INTERFACE -Wno-error=restrict)
  endif()
endif()
if(MVS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' records of each check and each global are pointers, and a
  # position-independent program carries a relocation for every one: a third of its size.
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie> LINKER:--compress-debug-sections=zlib)
endif()
if(MVS_TSAN)
  if(MVS_SANITIZE OR MVS_FUZZ)
    message(FATAL_ERROR "MVS_TSAN cannot be combined with MVS_SANITIZE or MVS_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # g++ 12's bounds checks misread library copies once ThreadSanitizer instruments them.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(mvs_build_flags INTERFACE -Wno-error=array-bounds -Wno-error=stringop-overflow)
  endif()
endif()
if(MVS_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(MVS_ALL_LIBRARIES "" CACHE INTERNAL "")

# mvs_subsystem(<name> [NO_RECURSE] [EXCLUDE_DIRS <subfolders>...] [DEPS <public targets>...]
#               [PRIVATE_DEPS <targets>...])
# Builds every .cc file of the calling folder into the static library mvs_<name>; with
# NO_RECURSE only the folder's own files, so subfolders can be targets of their own;
# EXCLUDE_DIRS leaves out the named subfolders.
function(mvs_subsystem name)
  cmake_parse_arguments(A "NO_RECURSE" "" "EXCLUDE_DIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_NO_RECURSE)
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  else()
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  foreach(d ${A_EXCLUDE_DIRS})
    set(prefix ${CMAKE_CURRENT_SOURCE_DIR}/${d}/)
    string(LENGTH "${prefix}" n)
    set(kept "")
    foreach(s ${srcs})
      string(SUBSTRING "${s}" 0 ${n} head)
      if(NOT head STREQUAL prefix)
        list(APPEND kept ${s})
      endif()
    endforeach()
    set(srcs ${kept})
  endforeach()
  # Under the sanitizers a subsystem is ten times its normal size: the sanitizer build links
  # each one once, as a shared library, where a copy in each of the hundred-odd test programs
  # took 16 GB of disk.
  if(MVS_SANITIZE)
    add_library(mvs_${name} SHARED ${srcs})
  else()
    add_library(mvs_${name} STATIC ${srcs})
  endif()
  add_library(mvs::${name} ALIAS mvs_${name})
  target_include_directories(mvs_${name} PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/src>
    $<INSTALL_INTERFACE:include/mvsignature>)
  target_link_libraries(mvs_${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS} $<BUILD_INTERFACE:mvs_build_flags>)
  set_target_properties(mvs_${name} PROPERTIES EXPORT_NAME ${name})
  set(MVS_ALL_LIBRARIES ${MVS_ALL_LIBRARIES} mvs_${name} CACHE INTERNAL "")
endfunction()

# Builds every test executable labelled `concurrency` and nothing else (the ThreadSanitizer run).
add_custom_target(mvs_concurrency_tests)

# mvs_tests(<label> LIBS <targets>... [CONCURRENCY <file>[:<test regex>]...]
#           [ISOLATED <file>[:<test regex>]...])
# Every *_test.cc of the calling folder becomes its own executable <label>_<file>, so one
# broken suite never stops the others from building. CTest runs each test suite in a process
# of its own (see MvsTestGroups.cmake). The files named under CONCURRENCY (e.g. main_loop_test,
# or view_model_test:^CardCameraCache\. for some of its tests) run threads: those tests also
# carry the label `concurrency`. Those under ISOLATED rely on process-wide tables starting
# empty: each of their tests gets a process of its own.
function(mvs_tests label)
  cmake_parse_arguments(A "" "" "LIBS;CONCURRENCY;ISOLATED" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(exe ${label}_${n})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} mvs_testsupport_main GTest::gmock mvs_build_flags)
    # Runs of real frames through the engines that take minutes under the sanitizers skip there
    # (ThreadSanitizer included).
    if(MVS_SANITIZE OR MVS_TSAN)
      target_compile_definitions(${exe} PRIVATE MVS_SANITIZER_BUILD=1)
    endif()
    # "<file>" alone selects every test of the file; "<file>:<regex>" those whose
    # "Suite.Case" matches.
    foreach(kind CONCURRENCY ISOLATED)
      set(${kind}_regex "")
      foreach(c ${A_${kind}})
        string(REGEX MATCH "^([^:]+)(:(.*))?$" _ ${c})
        if(NOT CMAKE_MATCH_1 STREQUAL n)
          continue()
        endif()
        set(pattern "${CMAKE_MATCH_3}")
        if(pattern STREQUAL "")
          set(pattern ".")
        endif()
        if(${kind}_regex STREQUAL "")
          set(${kind}_regex "${pattern}")
        else()
          set(${kind}_regex "${${kind}_regex}|${pattern}")
        endif()
      endforeach()
    endforeach()
    if(NOT CONCURRENCY_regex STREQUAL "")
      add_dependencies(mvs_concurrency_tests ${exe})
    endif()
    string(REGEX REPLACE "_test$" "" name ${exe})
    set(groups ${CMAKE_CURRENT_BINARY_DIR}/${exe}_groups.cmake)
    add_custom_command(TARGET ${exe} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D NAME=${name} -D OUT=${groups}
              -D LABEL=${label} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
              "-D CONCURRENT=${CONCURRENCY_regex}" "-D ISOLATED=${ISOLATED_regex}"
              -P ${PROJECT_SOURCE_DIR}/cmake/MvsTestGroups.cmake
      BYPRODUCTS ${groups} VERBATIM)
    # CTest reads the groups once the executable is built; until then a stand-in test fails.
    set(include ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
    file(WRITE ${include}
      "if(EXISTS [==[${groups}]==])\n"
      "  include([==[${groups}]==])\n"
      "else()\n"
      "  add_test([==[${name}_NOT_BUILT]==] [==[${name}_NOT_BUILT]==])\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
  endforeach()
endfunction()

# mvs_benchmarks(LIBS <targets>...): every *_bench.cc of the folder becomes its own program.
function(mvs_benchmarks)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cc)
  foreach(b ${benches})
    get_filename_component(n ${b} NAME_WE)
    add_executable(${n} ${b})
    target_link_libraries(${n} PRIVATE ${A_LIBS} benchmark::benchmark mvs_build_flags)
  endforeach()
endfunction()

# Resource bundles (the host's main bundle stands in as one folder, the resource root): every
# bundle is staged into ${MVS_RESOURCE_STAGE} for tests and tools, and installed beside the
# library. mvs_resource_bundle(<bundle folder name> <source folder>)
set(MVS_RESOURCE_STAGE ${PROJECT_BINARY_DIR}/resources CACHE INTERNAL "")
add_custom_target(mvs_resources ALL)
function(mvs_resource_bundle name source)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${source}/*)
  set(stamp ${PROJECT_BINARY_DIR}/resources-${name}.stamp)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${MVS_RESOURCE_STAGE}/${name}
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${source} ${MVS_RESOURCE_STAGE}/${name}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${files} VERBATIM)
  add_custom_target(mvs_resources_${name} DEPENDS ${stamp})
  add_dependencies(mvs_resources mvs_resources_${name})
  include(GNUInstallDirs)
  install(DIRECTORY ${source}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/mvsignature/resources/${name})
endfunction()

# What a program links to find the resources by itself: a small source compiled into the
# program that names its fallback resource root (see platform/paths.h). In the build tree that is
# the staged folder; in the installed package, the share folder under the package's prefix as
# found when the host is configured, so a moved prefix still works.
include(GNUInstallDirs)
add_library(mvs_resource_root INTERFACE)
target_sources(mvs_resource_root INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/cmake/mvsignature_resource_root.cc>
  $<INSTALL_INTERFACE:$<INSTALL_PREFIX>/${CMAKE_INSTALL_LIBDIR}/cmake/mvsignature/mvsignature_resource_root.cc>)
target_compile_definitions(mvs_resource_root INTERFACE
  $<BUILD_INTERFACE:MVS_PACKAGE_RESOURCE_ROOT="${MVS_RESOURCE_STAGE}">
  $<INSTALL_INTERFACE:MVS_PACKAGE_RESOURCE_ROOT="$<INSTALL_PREFIX>/${CMAKE_INSTALL_DATADIR}/mvsignature/resources">)
set_target_properties(mvs_resource_root PROPERTIES EXPORT_NAME resource_root)
add_dependencies(mvs_resource_root mvs_resources)
