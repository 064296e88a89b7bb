# Release code generation: link-time optimisation and a training profile.
# Only the compile and optimisation flags live here; the programs' link
# layout (PIE, relocations) is set where the programs are defined.
#
# MF_LTO (Release only): code generation over the whole program at the link.
# Alone it gained nothing (as many instructions, a few percent fewer
# instruction-cache misses); with a profile it inlines the per-packet path
# across the libraries, so scripts/build-release.sh --pgo turns it on.
#
# MF_PGO: "generate" builds programs that count what they run (into
# MF_PGO_DIR, written at exit: see the dump in src/app/Run.cpp), "use" builds
# them laid out by those counts. scripts/build-release.sh runs both stages and
# the training in between. Code the training never ran is optimised as without
# a profile (-fprofile-partial-training), and a source changed since the
# training only loses its profile, with no warning per function.
option(MF_LTO "Link-time optimisation of the Release build" OFF)
set(MF_PGO "" CACHE STRING "Profile-guided optimisation: empty, generate or use")
set_property(CACHE MF_PGO PROPERTY STRINGS "" generate use)
set(MF_PGO_DIR "${CMAKE_BINARY_DIR}/pgo-profile" CACHE PATH "Where the training profile is written and read")

set(mf_optimised_build OFF)
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT MF_SANITIZE AND NOT MF_FUZZ)
  set(mf_optimised_build ON)
endif()

if(MF_LTO AND mf_optimised_build)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT mf_ipo_ok OUTPUT mf_ipo_why LANGUAGES C CXX)
  if(mf_ipo_ok)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # CMake's own -flto runs the link's code generation on one core.
      add_link_options(-flto=auto)
      # The code is generated at the link: the same warnings are off there,
      # and g++ takes a disengaged std::optional's storage for uninitialised
      # once inlined across objects (GCC bug 80635).
      add_link_options(${MF_WARNINGS} -Wno-maybe-uninitialized)
    endif()
  else()
    message(STATUS "MF_LTO: no link-time optimisation here: ${mf_ipo_why}")
  endif()
endif()

if(MF_PGO)
  if(NOT mf_optimised_build OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "MF_PGO needs a g++ Release build without sanitizers")
  endif()
  # Counts are named after each object's path below the build folder, so the
  # training build and the final one may live in different folders.
  add_compile_options(-fprofile-prefix-path=${CMAKE_BINARY_DIR})
  if(MF_PGO STREQUAL "generate")
    # The processing threads share the counters.
    add_compile_options(-fprofile-generate=${MF_PGO_DIR} -fprofile-update=atomic)
    add_link_options(-fprofile-generate=${MF_PGO_DIR})
    add_compile_definitions(MF_PROFILE_GENERATE=1)
  elseif(MF_PGO STREQUAL "use")
    add_compile_options(-fprofile-use=${MF_PGO_DIR} -fprofile-partial-training
      -Wno-missing-profile -Wno-coverage-mismatch)
    add_link_options(-fprofile-use=${MF_PGO_DIR} -fprofile-partial-training)
  else()
    message(FATAL_ERROR "MF_PGO is empty, generate or use, not ${MF_PGO}")
  endif()
  # No compiler launcher: the objects depend on the profile's counts, which
  # a compiler cache would not see.
  set(CMAKE_C_COMPILER_LAUNCHER "")
  set(CMAKE_CXX_COMPILER_LAUNCHER "")
endif()
