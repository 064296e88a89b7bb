# Unity builds (the CI's trees): a library's files are compiled in batches of
# at most MF_UNITY_LIBRARY_BATCH, of even size, dealt in turn so that related
# files (often the heaviest: StreamSender*.cpp) spread over the batches.
# Optimised sanitized code spends most of its time in the back end, not in the
# shared headers (those come precompiled, cmake/Precompiled.cmake): one large
# batch would end the build alone on a small machine, while two halves run
# side by side.
set(MF_UNITY_LIBRARY_BATCH 8 CACHE STRING "Most source files in one unity batch of a library")

# mf_unity_groups(<target> <most per batch> <sources>...)
function(mf_unity_groups target most)
  set(sources ${ARGN})
  list(LENGTH sources count)
  math(EXPR groups "(${count} + ${most} - 1) / ${most}")
  set(index 0)
  foreach(source ${sources})
    math(EXPR group "${index} % ${groups}")
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${target}_${group})
    math(EXPR index "${index} + 1")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# mf_library(NAME <target> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One static library per folder: sources are every .cpp/.c under src/ of the
# calling folder, public headers live in include/.
function(mf_library)
  cmake_parse_arguments(ARG "" "NAME" "PUBLIC_DEPS;PRIVATE_DEPS;SOURCE_DIRS" ${ARGN})
  if(NOT ARG_SOURCE_DIRS)
    set(ARG_SOURCE_DIRS src)
  endif()
  set(sources)
  foreach(dir ${ARG_SOURCE_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${ARG_NAME} STATIC ${sources})
    target_include_directories(${ARG_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${ARG_NAME} PRIVATE ${MF_WARNINGS})
    mf_unity_groups(${ARG_NAME} ${MF_UNITY_LIBRARY_BATCH} ${sources})
    mf_use_pch(${ARG_NAME} library)
  else()
    add_library(${ARG_NAME} INTERFACE)
    target_include_directories(${ARG_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${ARG_NAME} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
endfunction()

