# Small helpers every subsystem's CMakeLists uses, so each one reads alike.

# qv_subsystem(NAME SOURCES ... [DEPS ...]) makes the static library qv_NAME.
# Its headers are included as "NAME/header.h" (or "tools/files/header.h") from the repo root.
function(qv_subsystem name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(qv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(qv_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# qv_probe_sources(files...) adds test-only sources to the qv-probe driver. They hold
# QV_PROBE_AREA registrations and are compiled into the executable itself (never an
# archive), so their static registrars are always kept.
function(qv_probe_sources)
  foreach(src ${ARGN})
    get_filename_component(abs "${src}" ABSOLUTE)
    set_property(GLOBAL APPEND PROPERTY QV_PROBE_SOURCES "${abs}")
  endforeach()
endfunction()

# qv_probe_libraries(libs...) links subsystem libraries into qv-probe.
function(qv_probe_libraries)
  set_property(GLOBAL APPEND PROPERTY QV_PROBE_LIBRARIES ${ARGN})
endfunction()

# qv_gtest(NAME SOURCES ... DEPS ...) builds one GoogleTest binary and registers its cases.
function(qv_gtest name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QV_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp" ${ARG_PROPERTIES})
endfunction()

# qv_embed_file(OUT_VAR INPUT SYMBOL) generates a source holding INPUT's bytes as
# qv::embedded::SYMBOL / SYMBOL_size and puts its path in OUT_VAR.
function(qv_embed_file out_var input symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${symbol}.cc")
  add_custom_command(OUTPUT "${out}"
    COMMAND qv-embed "${input}" "${out}" "${symbol}"
    DEPENDS qv-embed "${input}"
    COMMENT "Embedding ${symbol}" VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
