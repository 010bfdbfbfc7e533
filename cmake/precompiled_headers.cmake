# Most units spend a third or more of their compile time parsing the same
# third-party headers (Asio, Beast, JSON, OpenCV's core, GoogleTest). Each tree
# parses them once per kind of unit, into a precompiled header that every
# unit of that kind reuses: one for the program's libraries, one for the tests.
#
# A precompiled header is only valid for units compiled with the flags it was
# made with (sanitizers, -pthread, optimisation, even -Wpedantic, which takes
# away a macro): the tree gives the first ones to every unit, velmora_base
# -pthread and velmora_warnings the rest. Modules (-fPIC) make their own way
# without one.
# Off by default with MSVC, whose route here is written down but not built.
if(MSVC)
  option(VELMORA_PCH "Precompile the third-party headers the units share" OFF)
else()
  option(VELMORA_PCH "Precompile the third-party headers the units share" ON)
endif()

set(VELMORA_PCH_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <string> <string_view> <thread> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ssl.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp> <boost/beast/ssl.hpp>
  <nlohmann/json.hpp>
  <opencv2/core.hpp>)

# The flags every unit of the project shares, the hosts' too.
add_library(velmora_base INTERFACE)
target_compile_definitions(velmora_base INTERFACE BOOST_ASIO_NO_DEPRECATED)
target_link_libraries(velmora_base INTERFACE Threads::Threads)
if(NOT MSVC)
  # glibc's threads need no flag to link, so Threads::Threads gives none;
  # some pkg-config packages give -pthread, and a unit with it cannot use a
  # header made without it.
  target_compile_options(velmora_base INTERFACE -pthread)
endif()
if(MINGW)
  # PortAudio's pkg-config file gives it on Windows; the same holds for it.
  target_compile_options(velmora_base INTERFACE -mthreads)
endif()
if(WIN32)
  # Windows 10 and later: Asio's and the Windows headers' newer interfaces.
  target_compile_definitions(velmora_base INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

# velmora_pch_host(NAME HEADERS... LINK targets...): an object library that
# only makes the precompiled header.
function(velmora_pch_host name)
  cmake_parse_arguments(H "" "" "HEADERS;LINK" ${ARGN})
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "// Compiled only for its precompiled header.\n")
  endif()
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE velmora_base velmora_warnings ${H_LINK})
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
endfunction()

if(VELMORA_PCH)
  velmora_pch_host(velmora_pch_program HEADERS ${VELMORA_PCH_HEADERS}
    LINK Boost::headers OpenSSL::SSL nlohmann_json::nlohmann_json opencv_core)
endif()

# gcc 12 loses, for code from a precompiled header, the mark that keeps its
# warnings about system headers quiet, and its -O2 bounds analysis of
# std::string inlined from them is known to see overflows that are not
# there; clang's tree keeps the warning, and AddressSanitizer the check.
if(VELMORA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(velmora_base INTERFACE -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
endif()

# velmora_precompiled(TARGET program|tests): TARGET's units use that kind's header.
function(velmora_precompiled target kind)
  if(VELMORA_PCH)
    target_precompile_headers(${target} REUSE_FROM velmora_pch_${kind})
  endif()
endfunction()
