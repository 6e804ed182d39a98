# Shared build rules. Every target includes the repository root, so sources
# include each other as "foldra/src/sha256.hpp".

set(KORVEL_WARNINGS -Wall -Wextra -Werror)
# dravik, spikel, foldra and the folders they use.
set(KORVEL_ARCH_AVX2 -mavx2 -mbmi2 -mfma)
# moventa keeps to the baseline and never contracts a*b+c on its own.
set(KORVEL_ARCH_MOVENTA -ffp-contract=off)

if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Line tables are all a sanitizer report needs; full debug information
  # makes the instrumented tree several gigabytes larger.
  add_compile_options(-g1)
  # The instrumentation hides from g++ 12 that a variant's string member is
  # set before it is read, and it warns of a use that cannot happen.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KORVEL_TSAN)
  # The pool's tests are what runs here; the rest of the engine is only
  # linked, and the fences of its lock-free readers (which ThreadSanitizer
  # does not model) would otherwise fail the build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# erl_nif.h from the installed Erlang runtime.
if(NOT ERL_NIF_INCLUDE_DIR)
  execute_process(
    COMMAND erl -noshell -eval "io:format(\"~s\", [filename:join([code:root_dir(), \"usr\", \"include\"])]), halt()."
    OUTPUT_VARIABLE _erl_inc RESULT_VARIABLE _erl_rc)
  if(_erl_rc EQUAL 0 AND EXISTS "${_erl_inc}/erl_nif.h")
    set(ERL_NIF_INCLUDE_DIR "${_erl_inc}" CACHE PATH "Directory holding erl_nif.h")
  else()
    message(FATAL_ERROR "erl_nif.h not found: install erlang-dev (scripts/setup.sh)")
  endif()
endif()

set(KORVEL_PRIV_DIR "${CMAKE_SOURCE_DIR}/elixir/priv" CACHE PATH "Where the NIF libraries are installed")

# korvel_static_lib(name ARCH <flags...> SOURCES <files...> LINK <targets...>)
function(korvel_static_lib name)
  cmake_parse_arguments(A "" "" "ARCH;SOURCES;LINK" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS} ${A_ARCH}
    -fvisibility=hidden -fvisibility-inlines-hidden)
  if(A_LINK)
    target_link_libraries(${name} PUBLIC ${A_LINK})
  endif()
endfunction()

# korvel_nif_lib(name ARCH <flags...> SOURCES <files...> LINK <targets...>)
# A shared library the VM loads: it exports nif_init and nothing else.
function(korvel_nif_lib name)
  cmake_parse_arguments(A "" "" "ARCH;SOURCES;LINK" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS} ${A_ARCH}
    -fvisibility=hidden -fvisibility-inlines-hidden)
  target_link_libraries(${name} PRIVATE nif_bind ${A_LINK})
  target_link_options(${name} PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/nif_exports.map"
    # The table check opens the library outside the VM, where the enif_*
    # functions are absent; lazy binding lets it call nif_init all the same.
    -Wl,-z,lazy
    # The libraries start detached threads (the worker pool, the heap
    # governor) that live as long as the process; a module purge must not
    # unmap the code they run.
    -Wl,-z,nodelete)
  set_target_properties(${name} PROPERTIES PREFIX "lib")
endfunction()

# korvel_gated_nif_lib(name MODULE <module> NEEDS <cpu bits> ARCH <flags...> SOURCES <files...> LINK <targets...>)
# A NIF library built for more than plain x86-64, in two files: the body
# (lib<name>_avx2.so, a korvel_nif_lib) and the loader the VM opens under the
# library's own name (lib<name>.so), built for plain x86-64, which opens the
# body only on a CPU that has every feature NEEDS names (KORVEL_CPU_* bits of
# base/src/cpu_features.h) and else refuses the load with one line.
function(korvel_gated_nif_lib name)
  cmake_parse_arguments(A "" "MODULE;NEEDS" "ARCH;SOURCES;LINK" ${ARGN})
  korvel_nif_lib(${name} ARCH ${A_ARCH} SOURCES ${A_SOURCES} LINK ${A_LINK})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}_avx2)
  add_library(${name}_loader SHARED ${CMAKE_SOURCE_DIR}/nif_bind/loader/cpu_gate_loader.c)
  target_include_directories(${name}_loader PRIVATE ${CMAKE_SOURCE_DIR})
  target_include_directories(${name}_loader SYSTEM PRIVATE ${ERL_NIF_INCLUDE_DIR})
  target_compile_options(${name}_loader PRIVATE ${KORVEL_WARNINGS} -fvisibility=hidden)
  target_compile_definitions(${name}_loader PRIVATE KORVEL_GATE_LIB="${name}" KORVEL_GATE_MODULE="${A_MODULE}"
    KORVEL_GATE_BODY="lib${name}_avx2.so" KORVEL_GATE_NEEDS=${A_NEEDS})
  target_link_libraries(${name}_loader PRIVATE ${CMAKE_DL_LIBS})
  target_link_options(${name}_loader PRIVATE
    "-Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/nif_exports.map" -Wl,-z,nodelete)
  set_target_properties(${name}_loader PROPERTIES OUTPUT_NAME ${name} PREFIX "lib")
  # Built together: the loader is of no use without its body beside it.
  add_dependencies(${name}_loader ${name})
endfunction()

# korvel_gtest(name SOURCES <files...> LINK <targets...>)
function(korvel_gtest name)
  if(NOT KORVEL_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "ARCH;SOURCES;LINK" ${ARGN})
  if(NOT TARGET korvel_gtest_main)
    add_library(korvel_gtest_main STATIC ${CMAKE_SOURCE_DIR}/cmake/gtest_main.cpp)
    target_compile_options(korvel_gtest_main PRIVATE ${KORVEL_WARNINGS})
    target_link_libraries(korvel_gtest_main PUBLIC GTest::gtest)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${KORVEL_WARNINGS} ${A_ARCH})
  target_link_libraries(${name} PRIVATE ${A_LINK} korvel_gtest_main)
  # Tests find the fetched fixtures under <source>/fixtures/.
  target_compile_definitions(${name} PRIVATE KORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
endfunction()

# korvel_folder(name ARCH <flags...> LINK <targets...>)
# A library folder: src/**/*.cpp become the static library `name` (an interface
# target while the folder has no sources yet) and tests/*.cpp its unit tests
# `name_tests`.
function(korvel_folder name)
  cmake_parse_arguments(A "" "" "ARCH;LINK" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    korvel_static_lib(${name} ARCH ${A_ARCH} SOURCES ${sources} LINK ${A_LINK})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
  endif()
  # A .c file among the tests drives a C interface from plain C.
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.c)
  if(tests)
    korvel_gtest(${name}_tests ARCH ${A_ARCH} SOURCES ${tests} LINK ${name})
  endif()
endfunction()
