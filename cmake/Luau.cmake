# Build helpers shared by every folder.

if(WIN32)
    # Each program runs with nothing beside it but our own DLLs.
    add_compile_options(-Wall -Wextra)
    add_link_options(-static -static-libgcc -static-libstdc++)
    # Sections at page boundaries in the file too: Wine then maps a program or DLL from its file,
    # so only the pages it runs are memory; with MinGW's 512-byte alignment Wine reads the whole
    # image (debug sections included) into memory of its own.
    add_link_options(-Wl,--file-alignment,4096)
    add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
    set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    if(LUAU_WINE_PREFIX)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tools/wine-run ${LUAU_WINE_PREFIX})
    endif()
elseif(LUAU_SANITIZERS)
    # The native build exists for sanitizers and fuzzers; coverage instrumentation lets the
    # fuzz targets link against any library of the tree.
    set(LUAU_SANITIZE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    add_compile_options(-Wall -Wextra ${LUAU_SANITIZE} -fsanitize=fuzzer-no-link)
    add_link_options(${LUAU_SANITIZE})
else()
    # The tools a publisher runs (./run keygen, ./run package): plain and optimised.
    add_compile_options(-Wall -Wextra -Wno-unused-parameter)
endif()

include(GoogleTest)

function(luau_add_googletest)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endfunction()

# minizip comes from Debian's zlib source package, fetched by ./run into LUAU_DEPS_DIR.
function(luau_add_minizip)
    file(GLOB minizip_dirs "${LUAU_DEPS_DIR}/zlib-*/contrib/minizip")
    if(NOT minizip_dirs)
        message(FATAL_ERROR "minizip sources missing under ${LUAU_DEPS_DIR}: run ./run build")
    endif()
    list(GET minizip_dirs 0 dir)
    set(sources ${dir}/unzip.c ${dir}/ioapi.c)
    if(WIN32)
        list(APPEND sources ${dir}/iowin32.c)
    endif()
    add_library(minizip STATIC ${sources})
    target_include_directories(minizip SYSTEM PUBLIC ${dir})
    target_compile_options(minizip PRIVATE -w)
    if(WIN32)
        # The static archive, not the import library: real Windows has no zlib1.dll.
        set(ZLIB_USE_STATIC_LIBS ON)
    endif()
    find_package(ZLIB REQUIRED)
    target_link_libraries(minizip PUBLIC ZLIB::ZLIB)
    set(LUAU_MINIZIP_DIR ${dir} PARENT_SCOPE)
endfunction()

# zstd: for the Windows programs its decompressor alone, built from Debian's zstd source
# package that ./run fetches into LUAU_DEPS_DIR (no legacy formats, no threads); natively
# Debian's libzstd (the publisher tool compresses). Both as the target zstd.
function(luau_add_zstd)
    if(WIN32)
        file(GLOB zstd_dirs "${LUAU_DEPS_DIR}/libzstd-*/lib")
        if(NOT zstd_dirs)
            message(FATAL_ERROR "zstd sources missing under ${LUAU_DEPS_DIR}: run ./run build")
        endif()
        list(GET zstd_dirs 0 dir)
        file(GLOB sources ${dir}/decompress/*.c)
        list(APPEND sources ${dir}/common/entropy_common.c ${dir}/common/error_private.c
            ${dir}/common/fse_decompress.c ${dir}/common/xxhash.c ${dir}/common/zstd_common.c
            ${dir}/common/debug.c)
        add_library(zstd STATIC ${sources})
        target_include_directories(zstd SYSTEM PUBLIC ${dir})
        target_compile_definitions(zstd PRIVATE ZSTD_LEGACY_SUPPORT=0
            ZSTD_TRACE=0 ZSTD_DISABLE_ASM)
        target_compile_options(zstd PRIVATE -w -O2)
    else()
        find_path(ZSTD_INCLUDE_DIR zstd.h REQUIRED)
        find_library(ZSTD_LIBRARY zstd REQUIRED)
        add_library(zstd INTERFACE)
        target_include_directories(zstd SYSTEM INTERFACE ${ZSTD_INCLUDE_DIR})
        target_link_libraries(zstd INTERFACE ${ZSTD_LIBRARY})
    endif()
endfunction()

# luau_test(NAME <name> SOURCES <files> [LIBS <libs>] [NATIVE] [UNPRIVILEGED]
#           [EMULATOR <command>] [LOCKS <resource locks>] [PROPERTIES <ctest properties>])
# A GoogleTest executable. It is built for Windows and run under Wine; with NATIVE it is also
# built natively (sanitizers on) and run directly. Each test case runs in a process of its own.
# UNPRIVILEGED runs the Windows tests as an ordinary user in a prefix of that user's (for
# read-only files, which root may overwrite under Wine); ./run sets both up. EMULATOR replaces
# tools/wine-run as what the Windows program is run with. LOCKS are the cases' RESOURCE_LOCK:
# PROPERTIES takes single values only, since the discovery flattens a list into its neighbours.
# The test cases are listed when ctest starts, through the same command: building needs no Wine.
function(luau_test)
    cmake_parse_arguments(T "NATIVE;UNPRIVILEGED" "NAME" "SOURCES;LIBS;EMULATOR;LOCKS;PROPERTIES"
        ${ARGN})
    if(NOT WIN32 AND NOT T_NATIVE)
        return()
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} luau_test_main GTest::gmock)
    if(WIN32 AND T_UNPRIVILEGED)
        if(NOT LUAU_UNPRIVILEGED_USER OR NOT LUAU_UNPRIVILEGED_WINE_PREFIX)
            message(FATAL_ERROR "${T_NAME} needs LUAU_UNPRIVILEGED_USER and LUAU_UNPRIVILEGED_WINE_PREFIX (./run sets them)")
        endif()
        set(T_EMULATOR ${CMAKE_SOURCE_DIR}/testing/run-unprivileged ${LUAU_UNPRIVILEGED_USER}
            ${LUAU_UNPRIVILEGED_WINE_PREFIX})
    endif()
    if(WIN32 AND T_EMULATOR)
        set_property(TARGET ${T_NAME} PROPERTY CROSSCOMPILING_EMULATOR ${T_EMULATOR})
    endif()
    set(prefix "win.")
    if(NOT WIN32)
        set(prefix "native.")
    endif()
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${prefix}" DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120 ${T_PROPERTIES})
    if(T_LOCKS)
        # Read by ctest after the discovered cases, whose names the discovery leaves in
        # <name>_TESTS.
        set(locks_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_locks.cmake)
        file(WRITE ${locks_file} "if(${T_NAME}_TESTS)\n"
            "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_LOCKS}\")\n"
            "endif()\n")
        set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${locks_file})
    endif()
endfunction()

# luau_fuzz_target(NAME <name> SOURCES <files> [LIBS <libs>] CORPUS <folder> [DICT <file>])
# A libFuzzer target of the native build. ctest replays its committed corpus only, so the target
# stays green; longer runs are made by tools/fuzz-all, which finds every target, its corpus and
# its dictionary in the build's fuzz_targets.txt.
function(luau_fuzz_target)
    cmake_parse_arguments(F "" "NAME;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
    if(WIN32 OR NOT LUAU_SANITIZERS)
        return()
    endif()
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    add_test(NAME native.${F_NAME}_corpus COMMAND ${F_NAME} -runs=0 ${F_CORPUS})
    set_property(GLOBAL APPEND PROPERTY LUAU_FUZZ_TARGETS
        "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${F_CORPUS}\t${F_DICT}")
endfunction()

# Writes fuzz_targets.txt: a line per target, its name, program, corpus and dictionary (or
# nothing) between tabs. Called once, after every folder.
function(luau_write_fuzz_manifest)
    if(WIN32 OR NOT LUAU_SANITIZERS)
        return()
    endif()
    get_property(targets GLOBAL PROPERTY LUAU_FUZZ_TARGETS)
    list(JOIN targets "\n" content)
    file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz_targets.txt CONTENT "${content}\n")
endfunction()

# luau_x11_test(<target>): runs the Windows test program <target> on a real notification area,
# Wine's x11 driver on a private Xvfb, in the x11 prefix. Wine's shell keeps its tray per prefix,
# so these runs take the prefix's lock.
function(luau_x11_test target)
    if(NOT LUAU_X11_WINE_PREFIX)
        return()
    endif()
    add_test(NAME win.${target}
        COMMAND ${CMAKE_SOURCE_DIR}/tools/with-xvfb ${CMAKE_SOURCE_DIR}/tools/wine-run
            ${LUAU_X11_WINE_PREFIX} $<TARGET_FILE:${target}>)
    set_tests_properties(win.${target} PROPERTIES RESOURCE_LOCK wine_x11_prefix TIMEOUT 300)
endfunction()

# A Windows GUI program with a wide entry point.
function(luau_gui_program name)
    add_executable(${name} WIN32 ${ARGN})
    target_link_options(${name} PRIVATE -municode)
endfunction()
