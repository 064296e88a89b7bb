# Precompiled headers (MF_PCH, on in the CI's trees): the outside headers that
# most files include (the standard library, Boost, log4cplus, libxml2, yajl,
# and GoogleTest for the tests) are parsed once per kind of target instead of
# once per translation unit. A precompiled header only serves translation units
# compiled with the same optimisation level and instrumentation, so there is one
# per kind, each built once by a small host target and reused by the others:
#   mf_pch_library   the libraries (build flags)
#   mf_pch_fuzz      the libraries and fuzz targets with libFuzzer coverage
#   mf_pch_test      the test programs and their helpers (-O0)
# Only outside headers go in: a change to our own headers rebuilds no
# precompiled header, and a build without MF_PCH still checks that each file
# includes what it uses.
option(MF_PCH "Precompile the common outside headers (CI trees)" OFF)

set(MF_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque> <filesystem>
  <fstream> <functional> <iostream> <map> <memory> <mutex> <optional> <set> <sstream> <stdexcept>
  <string> <thread> <unordered_map> <vector>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/steady_timer.hpp>
  <boost/date_time/posix_time/posix_time.hpp> <boost/exception/diagnostic_information.hpp>
  <boost/lexical_cast.hpp> <boost/signals2/signal.hpp> <boost/system/error_code.hpp> <boost/variant.hpp>
  <log4cplus/logger.h> <log4cplus/loggingmacros.h> <libxml/tree.h> <yajl/yajl_gen.h>)
set(MF_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)

# The libraries that give the headers' include folders and definitions.
set(mf_pch_deps Boost::boost Boost::system Boost::date_time Boost::thread Boost::regex
  PkgConfig::LOG4CPLUS LibXml2::LibXml2 mf_yajl)

# mf_pch_host(<name> <headers> <compile options>...)
function(mf_pch_host name headers)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Host of the ${name} precompiled header (cmake/Precompiled.cmake).\n")
  endif()
  add_library(${name} OBJECT ${stub})
  target_link_libraries(${name} PRIVATE ${mf_pch_deps})
  target_compile_options(${name} PRIVATE ${ARGN})
  foreach(header ${headers})
    target_precompile_headers(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${header}>)
  endforeach()
  # clang writes the build folder into the header, so ccache would find no
  # object from another folder: with CCACHE_PCH_EXTSUM it hashes this sum of
  # what the header was made of instead (cmake/pch-sum.sh).
  set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${name}.dir/cmake_pch.hxx.pch)
  add_custom_command(OUTPUT ${pch}.sum DEPENDS ${pch} ${PROJECT_SOURCE_DIR}/cmake/pch-sum.sh
    COMMAND sh ${PROJECT_SOURCE_DIR}/cmake/pch-sum.sh ${CMAKE_CXX_COMPILER} ${pch} ${CMAKE_BINARY_DIR}
    VERBATIM)
  add_custom_target(${name}_sum DEPENDS ${pch}.sum)
  add_dependencies(${name}_sum ${name})
endfunction()

if(MF_PCH AND NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # g++ takes a precompiled header only if every macro it saw is defined alike,
  # and the Boost libraries' definitions differ between our targets.
  message(STATUS "MF_PCH: precompiled headers are used with clang only")
elseif(MF_PCH)
  # ccache (scripts/test.sh) hashes the precompiled header a file is compiled
  # against: without a time stamp in it, and named only by -include-pch (a
  # path ccache makes relative to CCACHE_BASEDIR), not also by an -include of
  # the generated header, which ccache leaves absolute.
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -Xclang -include-pch -Xclang <PCH_FILE>)
  mf_pch_host(mf_pch_library "${MF_PCH_HEADERS}")
  if(MF_FUZZ)
    mf_pch_host(mf_pch_fuzz "${MF_PCH_HEADERS}" ${MF_FUZZ_FLAGS})
  endif()
  if(MF_TESTS)
    mf_pch_host(mf_pch_test "${MF_PCH_HEADERS};${MF_PCH_TEST_HEADERS}" -O0)
    target_link_libraries(mf_pch_test PRIVATE GTest::gtest GTest::gmock)
  endif()
endif()

# mf_use_pch(<target> <kind: library|fuzz|test>)
# Compiles the target against the precompiled header of its kind (if MF_PCH).
function(mf_use_pch target kind)
  if(TARGET mf_pch_${kind})
    set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM mf_pch_${kind})
    add_dependencies(${target} mf_pch_${kind})
    if(TARGET mf_pch_${kind}_sum)
      add_dependencies(${target} mf_pch_${kind}_sum)
    endif()
  endif()
endfunction()
