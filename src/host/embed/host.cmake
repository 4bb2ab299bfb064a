# Libraries shared by the two hosts and their tests. Included from both host
# CMakeLists; the guard makes the order of inclusion irrelevant.
include_guard(GLOBAL)

# Debian's cpp-httplib is a compiled library; its flags must match the header's.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
find_package(GTest REQUIRED)

set(ORLINDE_HOST_DIR ${PROJECT_SOURCE_DIR}/src/host)

# Embedded documents: runtime lookup and the build-time generator.
add_library(orlinde_embed STATIC ${ORLINDE_HOST_DIR}/embed/documents.cpp ${ORLINDE_HOST_DIR}/embed/startup.cpp)
target_include_directories(orlinde_embed PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orlinde_embed PUBLIC PkgConfig::BROTLI)

add_executable(orlinde_embed_gen ${ORLINDE_HOST_DIR}/embed/embed_gen.cpp)
target_link_libraries(orlinde_embed_gen PRIVATE orlinde_embed PkgConfig::BROTLI)

# orlinde_embed_documents(<library> <symbol> <dir>): a static library whose one
# function `orlinde::<symbol>()` returns the table of every file below <dir>.
# The table is regenerated whenever a file there changes, appears or goes.
function(orlinde_embed_documents lib symbol dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
  set(out ${CMAKE_BINARY_DIR}/generated/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND orlinde_embed_gen --symbol ${symbol} --out ${out} ${dir}
    DEPENDS orlinde_embed_gen ${files}
    COMMENT "Embedding ${dir} as ${symbol}"
    VERBATIM)
  add_library(${lib} STATIC ${out})
  target_link_libraries(${lib} PUBLIC orlinde_embed)
endfunction()

set(ORLINDE_STUB_DIST ${PROJECT_SOURCE_DIR}/tests/host/stub-dist)
set(ORLINDE_UI_DIST ${PROJECT_SOURCE_DIR}/ui/dist)
# Keeps the configure step watching ui/dist even while it does not exist, so
# the first UI build switches the hosts over to it.
file(GLOB_RECURSE _ui_dist_probe CONFIGURE_DEPENDS ${ORLINDE_UI_DIST}/*)
if(EXISTS ${ORLINDE_UI_DIST}/index.html)
  orlinde_embed_documents(orlinde_ui_documents ui_documents ${ORLINDE_UI_DIST})
else()
  message(WARNING "ui/dist has not been built (cd ui && npx vite build): the hosts embed a stub page")
  orlinde_embed_documents(orlinde_ui_documents ui_documents ${ORLINDE_STUB_DIST})
endif()
orlinde_embed_documents(orlinde_stub_documents stub_documents ${ORLINDE_STUB_DIST})

# Address and hardening decisions, placement and colour scheme of the desktop
# window (GLib only, no GTK).
add_library(orlinde_desktop_policy STATIC ${ORLINDE_HOST_DIR}/desktop/web_policy.cpp
  ${ORLINDE_HOST_DIR}/desktop/page_loads.cpp ${ORLINDE_HOST_DIR}/desktop/window_geometry.cpp
  ${ORLINDE_HOST_DIR}/desktop/color_scheme.cpp)
target_include_directories(orlinde_desktop_policy PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(orlinde_desktop_policy PUBLIC orlinde_platform PkgConfig::GIO)

# The HTTP transport of the server host.
add_library(orlinde_server_host STATIC ${ORLINDE_HOST_DIR}/server/http_host.cpp ${ORLINDE_HOST_DIR}/server/request_gate.cpp)
target_link_libraries(orlinde_server_host PUBLIC orlinde_embed orlinde_platform PkgConfig::HTTPLIB Threads::Threads)

add_subdirectory(${PROJECT_SOURCE_DIR}/tests/host ${CMAKE_BINARY_DIR}/tests/host)
