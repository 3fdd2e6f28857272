# Run by `cmake -P` after a test executable links: lists its gtest cases and writes the CTest
# file that runs them, one process per test suite (starting a test process costs a third of a
# second, three times that under the sanitizers, and most cases take less).
#
# Variables: EXE (the executable), NAME (prefix of the CTest names), OUT (the file to write),
# LABEL, WORKDIR, CONCURRENT (regex over "Suite.Case": those cases also carry the label
# `concurrency`, in a process of their own suite part), ISOLATED (regex over "Suite.Case":
# those cases each run in a process of their own, for tests that need process-wide tables
# fresh).

execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}" OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
endif()

# gtest prints "Suite." lines, then "  Case" lines; type and value parameters follow a '#'.
string(REPLACE ";" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
set(groups "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    continue()
  endif()
  string(STRIP "${line}" case)
  if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
    continue()
  endif()
  set(full "${suite}.${case}")
  set(kind "plain")
  if(NOT ISOLATED STREQUAL "" AND full MATCHES "${ISOLATED}")
    set(kind "isolated")
  elseif(NOT CONCURRENT STREQUAL "" AND full MATCHES "${CONCURRENT}")
    set(kind "threads")
  endif()
  # A group is a suite, or the part of it of one kind; its cases in listing order.
  string(MAKE_C_IDENTIFIER "g_${suite}_${kind}" key)
  if(NOT DEFINED ${key}_cases)
    list(APPEND groups ${key})
    set(${key}_suite "${suite}")
    set(${key}_kind "${kind}")
    set(${key}_cases "")
    list(APPEND kinds_${suite} "${kind}")
  endif()
  list(APPEND ${key}_cases "${case}")
endforeach()

set(text "")
macro(emit name filter concurrent)
  set(labels "${LABEL}")
  if(${concurrent})
    set(labels "${LABEL}\\;concurrency")
  endif()
  string(APPEND text
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] LABELS \"${labels}\")\n")
endmacro()

foreach(key IN LISTS groups)
  set(suite "${${key}_suite}")
  set(kind "${${key}_kind}")
  set(cases "${${key}_cases}")
  set(concurrent FALSE)
  if(kind STREQUAL "threads")
    set(concurrent TRUE)
  endif()
  if(kind STREQUAL "isolated")
    foreach(case IN LISTS cases)
      set(c FALSE)
      if(NOT CONCURRENT STREQUAL "" AND "${suite}.${case}" MATCHES "${CONCURRENT}")
        set(c TRUE)
      endif()
      emit("${NAME}/${suite}.${case}" "${suite}.${case}" c)
    endforeach()
    continue()
  endif()
  # The whole suite in one group reads as Suite.*; a part names its cases.
  set(kinds "${kinds_${suite}}")
  list(REMOVE_DUPLICATES kinds)
  list(LENGTH kinds nkinds)
  if(nkinds EQUAL 1)
    emit("${NAME}/${suite}" "${suite}.*" concurrent)
  else()
    set(filter "")
    foreach(case IN LISTS cases)
      string(APPEND filter ":${suite}.${case}")
    endforeach()
    string(SUBSTRING "${filter}" 1 -1 filter)
    set(name "${NAME}/${suite}")
    if(concurrent)
      set(name "${name}:threads")
    endif()
    emit("${name}" "${filter}" concurrent)
  endif()
endforeach()

file(WRITE "${OUT}" "${text}")
