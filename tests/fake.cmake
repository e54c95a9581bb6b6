# The one fake platform of the unit tests and the fuzzers (fake_platform.h):
# the platform's core on a tree held in memory, with stand-ins for what no
# source serves. It needs neither GoogleTest nor a confinement: the check
# below makes sure that what runs on it unconfined cannot touch the host's
# files.

# The tree in memory, a source as the direct one is; the seam's tests use it
# beside the real platform.
add_library(sweep_memory_source OBJECT ${CMAKE_CURRENT_LIST_DIR}/memory_source.cpp)
target_include_directories(sweep_memory_source PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_compile_options(sweep_memory_source PRIVATE ${SWEEP_WARNINGS})
target_link_libraries(sweep_memory_source PUBLIC sweep_text)
target_include_directories(sweep_memory_source PUBLIC ${PROJECT_SOURCE_DIR}/src)

add_library(sweep_fake_platform STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_platform.cpp
                                       $<TARGET_OBJECTS:sweep_memory_source>
                                       $<TARGET_OBJECTS:sweep_platform_core>)
target_include_directories(sweep_fake_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
target_compile_options(sweep_fake_platform PRIVATE ${SWEEP_WARNINGS})
target_link_libraries(sweep_fake_platform PUBLIC sweep_text)
# The fake records the logic's calls of these services on their way to the
# platform's own: the link hands them to its __wrap_NAME, and its
# __real_NAME to the platform (see fake_platform.cpp).
target_link_options(sweep_fake_platform INTERFACE
  "LINKER:--wrap=DosFindFirst,--wrap=DosFindNext,--wrap=DosFindClose,--wrap=seek_listing"
  "LINKER:--wrap=DosDelete,--wrap=DosRmDir,--wrap=DosQFileMode")

# sweep_no_file_calls(NAME TARGET...): the build fails where an object of
# these targets (libraries, object libraries) links a call that touches the
# host's files (see no_file_calls.sh); NAME is the check's own target.
function(sweep_no_file_calls name)
  set(files)
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      list(APPEND files $<TARGET_OBJECTS:${target}>)
    else()
      list(APPEND files $<TARGET_FILE:${target}>)
    endif()
  endforeach()
  set(script ${PROJECT_SOURCE_DIR}/tests/no_file_calls.sh)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${name}.checked)
  add_custom_command(OUTPUT ${stamp}
                     COMMAND sh ${script} ${CMAKE_NM} ${files}
                     COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
                     DEPENDS ${ARGN} ${files} ${script}
                     COMMENT "Checking that ${name} links no call that touches the host's files"
                     VERBATIM COMMAND_EXPAND_LISTS)
  add_custom_target(${name} ALL DEPENDS ${stamp})
endfunction()

sweep_no_file_calls(fake_platform_touches_no_file sweep_fake_platform sweep_logic sweep_text)
