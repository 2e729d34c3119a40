# Checks the built QmStore.dll with the cross binutils, natively:
#   cmake -DOBJDUMP=<objdump> -DNM=<nm> -DDLL=<QmStore.dll> -DIMPLIB=<import library>
#         -P check_dll.cmake
# - it is PE32 for i386;
# - it imports only Windows system DLLs (the C and C++ runtimes are linked in);
# - it exports exactly the sixteen functions, by their undecorated names;
# - its import library resolves the stdcall names a C host's calls use.
cmake_minimum_required(VERSION 3.25)

set(expected_exports
  BackupNotes CloseDB DelNote EditNote FindFirstKey FindNextKey GetKey GetLastErrorCode GetNote
  GetNoteLength InitDB OpenDB QuitApp SetHandle SetKey SetNote)
set(stdcall_sizes
  BackupNotes@4 CloseDB@0 DelNote@4 EditNote@8 FindFirstKey@0 FindNextKey@0 GetKey@4
  GetLastErrorCode@0
  GetNote@4 GetNoteLength@0 InitDB@0 OpenDB@0 QuitApp@0 SetHandle@4 SetKey@4 SetNote@0)
set(system_dlls advapi32.dll gdi32.dll kernel32.dll msvcrt.dll ntdll.dll user32.dll winmm.dll)

set(problems "")

execute_process(COMMAND ${OBJDUMP} -f ${DLL} OUTPUT_VARIABLE header RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -f ${DLL} failed")
endif()
if(NOT header MATCHES "file format pei-i386")
  list(APPEND problems "not a PE32 i386 image:\n${header}")
endif()

execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p ${DLL} failed")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" import_lines "${dump}")
set(imports "")
foreach(line ${import_lines})
  string(REGEX REPLACE "DLL Name: *" "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" name)
  list(APPEND imports ${name})
  if(NOT name IN_LIST system_dlls)
    list(APPEND problems "imports ${name}, which is not a Windows system DLL")
  endif()
endforeach()
if(NOT imports)
  list(APPEND problems "no imports found at all")
endif()

# The name table of the export directory: lines "[   n] Name" after its
# heading. Square brackets group list items in CMake, so they are replaced
# before the dump is cut into lines.
string(REPLACE "[" "<" dump "${dump}")
string(REPLACE "]" ">" dump "${dump}")
string(REPLACE ";" "," dump "${dump}")
string(REPLACE "\n" ";" lines "${dump}")
set(exports "")
set(in_table FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^<Ordinal/Name Pointer> Table")
    set(in_table TRUE)
  elseif(in_table AND line MATCHES "^[ \t]+<[ 0-9]+> (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" name)
    list(APPEND exports ${name})
  elseif(in_table)
    set(in_table FALSE)
  endif()
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
  list(APPEND problems "exports are [${exports}], expected [${expected_exports}]")
endif()

if(IMPLIB)
  execute_process(COMMAND ${NM} ${IMPLIB} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(APPEND problems "nm ${IMPLIB} failed")
  endif()
  foreach(name ${stdcall_sizes})
    if(NOT symbols MATCHES " T _${name}\n")
      list(APPEND problems "the import library has no _${name}")
    endif()
  endforeach()
endif()

list(JOIN imports ", " import_text)
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "QmStore.dll:\n  ${text}")
endif()
message(STATUS "QmStore.dll: PE32 i386; imports ${import_text}; exports the sixteen functions")
