# Writes a manual page with the project's version in its .TH line:
#   cmake -DSOURCE=tarnwick.1 -DOUTPUT=out/tarnwick.1 -DTITLE=TARNWICK -DVERSION=1.2.3 \
#     -P stamp-version.cmake
# The source names the package alone in the .TH footer ("tarnwick"); the version is put
# after it, so that the version is written down nowhere but in the project() line.
cmake_policy(VERSION 3.25)
foreach(variable SOURCE OUTPUT TITLE VERSION)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "stamp-version.cmake: ${variable} is not set")
  endif()
endforeach()
file(READ "${SOURCE}" page)
set(th_pattern "(\n|^)(\\.TH ${TITLE} 1 [0-9-]+ )\"tarnwick\"( \"User Commands\"\n)")
if(NOT page MATCHES "${th_pattern}")
  message(FATAL_ERROR "${SOURCE}: no line .TH ${TITLE} 1 DATE \"tarnwick\" \"User Commands\"")
endif()
string(REGEX REPLACE "${th_pattern}" "\\1\\2\"tarnwick ${VERSION}\"\\3" page "${page}")
file(WRITE "${OUTPUT}" "${page}")
