# Common compile settings and one helper per kind of target, so that every folder's CMakeLists
# stays a short list of its own sources and its downward links.

add_library(kl_warnings INTERFACE)
target_compile_options(kl_warnings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 reports false positives inside libstdc++ (optional, coroutines at -O2; char_traits copies in
    # Release builds).
    target_compile_options(kl_warnings INTERFACE -Wno-maybe-uninitialized -Wno-dangling-pointer -Wno-restrict)
endif()

if(KL_SANITIZE)
    add_compile_options(-fsanitize=${KL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${KL_SANITIZE})
    if(KL_SANITIZE MATCHES "undefined" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        # clang 14 cannot place the function sanitizer's prologue data on split coroutine functions
        # ("Cannot represent a difference across sections").
        add_compile_options(-fno-sanitize=function)
    endif()
endif()

find_program(KL_LLD ld.lld)
if(KL_LLD)
    add_link_options(-fuse-ld=lld)
endif()

# Optimised programs carry only the code they reach, once: fewer pages to map and fault in at start-up.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$" AND NOT KL_SANITIZE AND NOT KL_BUILD_FUZZ)
    add_compile_options(-ffunction-sections -fdata-sections)
    add_link_options(-Wl,--gc-sections -Wl,-O2)
endif()

# kl_library(NAME SOURCES... LINKS...): a library of one folder; headers are included by folder path
# from the repository root ("Platform/Log/KLLog.h").
function(kl_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE kl_warnings ${ARG_PRIVATE})
endfunction()

# kl_test(NAME SOURCES... LINKS...): one GoogleTest program per test folder.
function(kl_test name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE kl_warnings ${ARG_LINKS} GTest::gmock GTest::gtest_main)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Tests read the compiled translations.
    add_dependencies(${name} translations)
    add_test(NAME ${name} COMMAND ${name})
    # A test that reaches for the process's default world (work left running after its own world went) gets
    # one in the build tree, never the user's or the machine's.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
        "KL_SOURCE_DIR=${PROJECT_SOURCE_DIR};KL_BINARY_DIR=${CMAKE_BINARY_DIR};KEELSON_WORLD=${CMAKE_BINARY_DIR}/tests/stray-world")
endfunction()

function(kl_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE kl_warnings ${ARG_LINKS})
endfunction()
