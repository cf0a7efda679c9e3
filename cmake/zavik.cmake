# Build helpers shared by every folder.

set(ZV_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# Firmware: no exceptions, no RTTI, and no silent promotion of single-precision floats.
set(ZV_FIRMWARE_FLAGS -fno-exceptions -fno-rtti ${ZV_WARNINGS} -Wdouble-promotion)

# Collects the C++ sources of a folder tree.
function(zv_sources out dir)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    set(${out} ${found} PARENT_SCOPE)
endfunction()

function(zv_firmware_flags target)
    target_compile_options(${target} PRIVATE ${ZV_FIRMWARE_FLAGS})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

include(GoogleTest)

# zv_test(name SOURCES a.cpp b.cpp [LIBS lib...] [PROCESS]): a GoogleTest executable.
# Each case becomes its own CTest test; PROCESS registers the executable as one test,
# for scenarios that need a process of their own.
function(zv_test name)
    cmake_parse_arguments(T "PROCESS" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(T_PROCESS)
        add_test(NAME ${name} COMMAND ${name})
    else()
        gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
    endif()
endfunction()

# zv_benchmark(name SOURCES ... [LIBS ...]): prints figures; CTest runs it once, briefly, so it keeps working.
function(zv_benchmark name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${B_SOURCES})
    target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-unused-parameter)
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
    add_test(NAME ${name} COMMAND ${name} --benchmark_min_time=0.01)
    set_tests_properties(${name} PROPERTIES LABELS bench)
endfunction()

# One static library per folder that holds sources directly below a top folder:
# core/math -> zv_core_math, platform/board -> zv_platform_board, lib/mavlink -> zv_lib_mavlink.
# A library's sources are every .cpp in its folder tree. Appends the names to ZV_AREAS.
macro(zv_area_libraries top)
    file(GLOB area_dirs LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/*)
    set(area_list)
    foreach(d ${area_dirs})
        if(IS_DIRECTORY ${d})
            list(APPEND area_list ${d})
        endif()
    endforeach()
    file(GLOB top_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${top}/*.cpp)
    if(top_files)
        list(APPEND area_list ${CMAKE_SOURCE_DIR}/${top})
    endif()
    foreach(d ${area_list})
        file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${d})
        string(REPLACE "/" "_" lib_name "zv_${rel}")
        if(d STREQUAL "${CMAKE_SOURCE_DIR}/${top}")
            file(GLOB area_sources CONFIGURE_DEPENDS ${d}/*.cpp)
        else()
            file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS ${d}/*.cpp)
        endif()
        if(area_sources)
            add_library(${lib_name} STATIC ${area_sources})
            zv_firmware_flags(${lib_name})
            target_link_libraries(${lib_name} PUBLIC zv_kernel)
            list(APPEND ZV_AREAS ${lib_name})
        endif()
    endforeach()
endmacro()
