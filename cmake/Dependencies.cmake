# Every outside library comes from Debian (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system thread filesystem regex iostreams date_time random)
find_package(OpenSSL 3.0 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LOG4CPLUS REQUIRED IMPORTED_TARGET log4cplus)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
pkg_check_modules(DPDK REQUIRED IMPORTED_TARGET libdpdk)

find_path(YAJL_INCLUDE_DIR yajl/yajl_gen.h REQUIRED)
find_library(YAJL_LIBRARY yajl REQUIRED)
add_library(mf_yajl INTERFACE)
target_include_directories(mf_yajl SYSTEM INTERFACE ${YAJL_INCLUDE_DIR})
target_link_libraries(mf_yajl INTERFACE "$<IF:$<BOOL:$<TARGET_PROPERTY:MF_STATIC_DEPS>>,mf_static_deps,${YAJL_LIBRARY}>")

if(MF_TESTS OR MF_BENCH)
  find_package(GTest REQUIRED)
endif()
if(MF_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The installed programs (targets with the MF_STATIC_DEPS property) link these
# outside libraries from their static archives: loading and relocating two
# dozen shared libraries was a large part of a short run (a one-packet file).
# Everything else (our libraries, tests, benchmarks, fuzz targets) links the
# shared ones. OpenSSL stays shared (its providers are loaded modules that link
# it), and so do log4cplus (no archive), libpcap, the C++ runtime and ICU (its
# data alone would add 30 MB to each program, for no start-up time measured).
set(MF_STATIC_ARCHIVES xml2 sqlite3 yajl_s boost_regex boost_random boost_thread
  boost_atomic boost_date_time boost_iostreams boost_filesystem)
set(mf_static_archive_files)
foreach(name ${MF_STATIC_ARCHIVES})
  find_library(MF_ARCHIVE_${name} NAMES lib${name}.a REQUIRED)
  list(APPEND mf_static_archive_files ${MF_ARCHIVE_${name}})
endforeach()
find_library(MF_LZMA_LIBRARY NAMES lzma REQUIRED)
add_library(mf_static_deps INTERFACE)
string(REPLACE ";" "," mf_static_group "${mf_static_archive_files}")
target_link_libraries(mf_static_deps INTERFACE "$<LINK_GROUP:RESCAN,${mf_static_group}>" ${MF_LZMA_LIBRARY}
  ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
set(mf_static "$<BOOL:$<TARGET_PROPERTY:MF_STATIC_DEPS>>")
# mf_dep(<name> <shared targets>...): links the shared libraries, or the archives
# above when the program linking it asks for them.
function(mf_dep name)
  add_library(${name} INTERFACE)
  foreach(shared ${ARGN})
    target_link_libraries(${name} INTERFACE "$<IF:${mf_static},mf_static_deps,${shared}>")
  endforeach()
endfunction()
mf_dep(mf_xml2 LibXml2::LibXml2)
mf_dep(mf_sqlite3 SQLite::SQLite3)
mf_dep(mf_boost_regex Boost::regex)
mf_dep(mf_boost_random Boost::random)
mf_dep(mf_boost_thread Boost::thread)
mf_dep(mf_boost_date_time Boost::date_time)
mf_dep(mf_boost_iostreams Boost::iostreams)
mf_dep(mf_boost_filesystem Boost::filesystem)
