# cmake -DPAGES=dir -DOUT=dir -P print.cmake
# Prints every handout of PAGES (*.html) to PDF with a headless Chromium, as
# a teacher's browser prints it (A4, no header or footer), and passes if each
# takes one sheet. Chromium and pdfinfo are found on PATH.
cmake_policy(VERSION 3.25)
find_program(CHROMIUM NAMES chromium chromium-browser)
find_program(PDFINFO pdfinfo)
if(NOT CHROMIUM OR NOT PDFINFO)
  message(FATAL_ERROR "needs chromium and pdfinfo (Debian: chromium, poppler-utils)")
endif()
# Chromium will not start as root without its sandbox turned off; nobody
# else needs that.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
set(sandbox "")
if(uid STREQUAL "0")
  set(sandbox --no-sandbox)
endif()
file(GLOB handouts ${PAGES}/*.html)
if(NOT handouts)
  message(FATAL_ERROR "no handout in ${PAGES}")
endif()
file(MAKE_DIRECTORY ${OUT})
set(long "")
foreach(page IN LISTS handouts)
  get_filename_component(name ${page} NAME_WE)
  file(REMOVE_RECURSE ${OUT}/profile)
  execute_process(COMMAND ${CHROMIUM} --headless --disable-gpu ${sandbox} --disable-quic
                          --no-first-run --disable-background-networking
                          --disable-component-update --disable-sync
                          --user-data-dir=${OUT}/profile --no-pdf-header-footer
                          --print-to-pdf=${OUT}/${name}.pdf file://${page}
                  RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
  if(failed OR NOT EXISTS ${OUT}/${name}.pdf)
    message(FATAL_ERROR "chromium could not print ${page}: ${failed}")
  endif()
  execute_process(COMMAND ${PDFINFO} ${OUT}/${name}.pdf OUTPUT_VARIABLE info)
  string(REGEX MATCH "Pages: +([0-9]+)" found "${info}")
  message(STATUS "${name}.html: ${CMAKE_MATCH_1} sheet(s)")
  if(NOT CMAKE_MATCH_1 STREQUAL "1")
    list(APPEND long "${name}.html (${CMAKE_MATCH_1} sheets)")
  endif()
endforeach()
if(long)
  message(FATAL_ERROR "handouts longer than one sheet: ${long}")
endif()
