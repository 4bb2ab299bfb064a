# Installation as a desktop application (`cmake --install`) and the Debian
# package (`cpack`, run by `./x package`): the two programs, the menu entry,
# the icon in the hicolor theme and the AppStream metadata.
include_guard(GLOBAL)
include(GNUInstallDirs)

set(ORLINDE_APP_ID com.brackwell.orlinde)
set(_pkg ${CMAKE_CURRENT_LIST_DIR})
# One drawing of the icon: the pages' favicon is the application's icon.
set(_icon ${PROJECT_SOURCE_DIR}/ui/public/favicon.svg)

install(TARGETS orlinde orlinde-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The GTK program is started through the `orlinde` launcher only.
install(TARGETS orlinde-desktop RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orlinde)
install(FILES ${_pkg}/${ORLINDE_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_pkg}/${ORLINDE_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME ${ORLINDE_APP_ID}.svg)

# The PNG sizes launchers and the AppStream catalogue ask for, drawn from the SVG.
find_program(RSVG_CONVERT rsvg-convert)
if(RSVG_CONVERT)
  set(_icons "")
  foreach(size 16 22 24 32 48 64 128 256 512)
    set(out ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${ORLINDE_APP_ID}.png)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${out} ${_icon}
      DEPENDS ${_icon}
      VERBATIM)
    list(APPEND _icons ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(orlinde_icons ALL DEPENDS ${_icons})
else()
  message(WARNING "rsvg-convert not found (apt-get install librsvg2-bin): only the scalable icon is installed")
endif()

# Debian wants the changelog and manual pages compressed without a time stamp
# (gzip -n). The package is its own upstream (no Debian revision): changelog.gz.
set(_gzipped "")
foreach(file changelog orlinde.1 orlinde-server.1)
  set(out ${CMAKE_BINARY_DIR}/packaging/${file}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
    COMMAND sh -c "gzip -9nc '${_pkg}/${file}' > '${out}'"
    DEPENDS ${_pkg}/${file}
    VERBATIM)
  list(APPEND _gzipped ${out})
endforeach()
add_custom_target(orlinde_package_docs ALL DEPENDS ${_gzipped})
install(FILES ${_pkg}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/packaging/orlinde.1.gz ${CMAKE_BINARY_DIR}/packaging/orlinde-server.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlinde)
set(CPACK_PACKAGE_VENDOR Brackwell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AI desktop assistant with a team of agents")
set(CPACK_PACKAGE_DESCRIPTION "Orlinde is an AI office on the desktop: a small team of AI agents, a group
chat and a single-assistant chat answered by large-language-model services,
and a full-text knowledge index over an Obsidian vault (Markdown, Word, PDF
and Excel). orlinde-server serves the same interface on loopback HTTP.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Brackwell <packages@orlinde.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://orlinde.example/")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies from the shared libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Chinese PDFs need poppler's CMaps; the interface is Chinese by default.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "poppler-data, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "gnome-keyring, xdg-desktop-portal-gtk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
