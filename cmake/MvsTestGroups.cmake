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

# Isolated cases are written as they come; the others gather into groups: a suite, or the part
# of it of one kind when its cases are of several kinds.
set(suite "")
set(groups "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " *#.*$" "" line "${line}")
  if(line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^ ")
    string(REGEX REPLACE "\\.$" "" suite "${line}")
    string(MAKE_C_IDENTIFIER "${suite}" sid)
    continue()
  endif()
  string(STRIP "${line}" case)
  if(case MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
    continue()
  endif()
  set(full "${suite}.${case}")
  set(threads FALSE)
  set(kind plain)
  if(NOT CONCURRENT STREQUAL "" AND full MATCHES "${CONCURRENT}")
    set(threads TRUE)
    set(kind threads)
  endif()
  if(NOT ISOLATED STREQUAL "" AND full MATCHES "${ISOLATED}")
    set(kind isolated)
  endif()
  if(NOT DEFINED kind_${sid})
    set(kind_${sid} ${kind})
  elseif(NOT kind_${sid} STREQUAL kind)
    set(split_${sid} TRUE)
  endif()
  if(kind STREQUAL "isolated")
    emit("${NAME}/${full}" "${full}" threads)
    continue()
  endif()
  set(key g_${sid}_${kind})
  if(NOT DEFINED ${key}_cases)
    list(APPEND groups ${key})
    set(${key}_suite "${suite}")
    set(${key}_sid ${sid})
    set(${key}_threads ${threads})
    set(${key}_cases "")
  endif()
  list(APPEND ${key}_cases "${case}")
endforeach()

foreach(key IN LISTS groups)
  set(suite "${${key}_suite}")
  set(threads ${${key}_threads})
  if(NOT split_${${key}_sid})
    emit("${NAME}/${suite}" "${suite}.*" threads)
    continue()
  endif()
  set(filter "")
  foreach(case IN LISTS ${key}_cases)
    string(APPEND filter ":${suite}.${case}")
  endforeach()
  string(SUBSTRING "${filter}" 1 -1 filter)
  set(name "${NAME}/${suite}")
  if(threads)
    set(name "${name}:threads")
  endif()
  emit("${name}" "${filter}" threads)
endforeach()

file(WRITE "${OUT}" "${text}")
