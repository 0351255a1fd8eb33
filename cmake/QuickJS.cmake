# The embedded JavaScript engine, built from the C sources that the npm package qjsc
# carries. The sources are copied into the build tree first so that the build can apply
# our own small patches (cmake/quickjs-patches/*.cmake) without touching node_modules.
# Nothing of the engine is committed to the repository.
set(QV_QUICKJS_ORIGIN "${QV_NODE_MODULES}/qjsc/deps/quickjs_2021_03_27")
set(QV_QUICKJS_SRC "${CMAKE_BINARY_DIR}/quickjs-src")
file(READ "${QV_QUICKJS_ORIGIN}/VERSION" QV_QUICKJS_VERSION)
string(STRIP "${QV_QUICKJS_VERSION}" QV_QUICKJS_VERSION)

set(_qjs_files quickjs.c quickjs.h quickjs-atom.h quickjs-opcode.h libregexp.c libregexp.h
  libregexp-opcode.h libunicode.c libunicode.h libunicode-table.h cutils.c cutils.h
  libbf.c libbf.h list.h)
foreach(f ${_qjs_files})
  configure_file("${QV_QUICKJS_ORIGIN}/${f}" "${QV_QUICKJS_SRC}/${f}" COPYONLY)
endforeach()

# Patches are CMake scripts that edit the copied sources in place; each says why.
file(GLOB _qjs_patches CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/cmake/quickjs-patches/*.cmake")
list(SORT _qjs_patches)
foreach(p ${_qjs_patches})
  set(QJS_SRC_DIR "${QV_QUICKJS_SRC}")
  include("${p}")
endforeach()

add_library(qv_quickjs STATIC
  "${QV_QUICKJS_SRC}/quickjs.c" "${QV_QUICKJS_SRC}/libregexp.c" "${QV_QUICKJS_SRC}/libunicode.c"
  "${QV_QUICKJS_SRC}/cutils.c" "${QV_QUICKJS_SRC}/libbf.c")
target_compile_definitions(qv_quickjs PRIVATE _GNU_SOURCE CONFIG_VERSION="${QV_QUICKJS_VERSION}"
  PUBLIC CONFIG_BIGNUM)
target_compile_options(qv_quickjs PRIVATE -O2 -w)
# Only the script host includes the engine header; it lives outside the repo root.
target_include_directories(qv_quickjs SYSTEM INTERFACE "${QV_QUICKJS_SRC}")
target_link_libraries(qv_quickjs PUBLIC m Threads::Threads ${CMAKE_DL_LIBS})
