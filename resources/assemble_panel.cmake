# Assembles the one served control panel page from its parts:
#   cmake -DPARTS=<dir> -DOUT=<file> -P assemble_panel.cmake
# <dir>/page.html is the skeleton; each line "<!-- part: NAME -->" in it is
# replaced by <dir>/NAME inlined, a .css part as a <style> element and a .js
# part as a <script> element. Every part in <dir> is placed exactly once, so
# a part left out of the skeleton fails the build rather than the page.

cmake_minimum_required(VERSION 3.25)

if(NOT PARTS OR NOT OUT)
  message(FATAL_ERROR "usage: cmake -DPARTS=<dir> -DOUT=<file> -P assemble_panel.cmake")
endif()

file(READ ${PARTS}/page.html page)
string(REGEX MATCHALL "<!-- part: [^ ]+ -->" markers "${page}")
file(GLOB present RELATIVE ${PARTS} ${PARTS}/*.js ${PARTS}/*.css)

set(placed)
foreach(marker IN LISTS markers)
  string(REGEX REPLACE "<!-- part: ([^ ]+) -->" "\\1" name "${marker}")
  if(name IN_LIST placed)
    message(FATAL_ERROR "${PARTS}/page.html places ${name} twice")
  endif()
  if(NOT EXISTS ${PARTS}/${name})
    message(FATAL_ERROR "${PARTS}/page.html places ${name}, which is not there")
  endif()
  list(APPEND placed ${name})
  file(READ ${PARTS}/${name} body)
  if(name MATCHES "\\.css$")
    set(tag style)
  elseif(name MATCHES "\\.js$")
    set(tag script)
  else()
    message(FATAL_ERROR "${PARTS}/page.html places ${name}: only .js and .css parts are inlined")
  endif()
  # The text "</style" or "</script" inside a part would end its element early.
  string(TOLOWER "${body}" lower)
  string(FIND "${lower}" "</${tag}" early)
  if(NOT early EQUAL -1)
    message(FATAL_ERROR "${PARTS}/${name} contains \"</${tag}\", which would end its element in the page")
  endif()
  string(REPLACE "${marker}" "<${tag}>\n${body}</${tag}>" page "${page}")
endforeach()

foreach(name IN LISTS present)
  if(NOT name IN_LIST placed)
    message(FATAL_ERROR "${PARTS}/${name} is not placed by ${PARTS}/page.html")
  endif()
endforeach()

# Written only when it changed, so that an unchanged page rebuilds nothing.
file(WRITE ${OUT}.tmp "${page}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
