# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
#
#   /usr/lib/tessaline/tessaline               the launcher
#   /usr/lib/tessaline/libtessaline_host.so    the host module it loads
#   /usr/lib/tessaline/uv                      the uv that provisioning runs (beside the launcher)
#   /usr/lib/tessaline/version
#   /usr/lib/tessaline/resources -> ../../share/tessaline
#   /usr/share/tessaline/                      the dashboard's files, and icons/ (links, below)
#   /usr/bin/tessaline -> ../lib/tessaline/tessaline
#   /usr/share/applications/tessaline.desktop  the menu entry; it also claims tessaline: links
#   /usr/share/icons/hicolor/<size>/apps/tessaline.png, scalable/apps/tessaline.svg
#   /usr/share/doc/tessaline/copyright, changelog.gz
#
# The program folder keeps the layout of the build tree (launcher, module, uv and resources/
# side by side), which is what the launcher looks for: it finds itself through /proc/self/exe,
# so starting it by the link in /usr/bin changes nothing. The resources themselves, which are
# the same on every architecture, live in /usr/share as Debian expects. The icons are installed
# once, in the system's hicolor theme; the program's icons/ folder holds links into it (the
# PNGs the tray and the notifications read, and hicolor/ for a panel that picks its size), and
# the Windows and macOS icon files stay out of the package.
#
# The package itself: the binaries are stripped and their debug information goes into a
# separate tessaline-dbgsym package (a .ddeb, installed only to debug); no maintainer scripts
# (the host module is private to the program, so there is nothing for ldconfig to do), and no
# configuration files, so `apt-get remove` takes everything and leaves nothing to purge.

set(TESSALINE_UV_BINARY "" CACHE FILEPATH
    "A real uv executable to package beside the host (empty: the development stand-in binaries/uv)")
if(TESSALINE_UV_BINARY STREQUAL "")
  set(packaged_uv ${PROJECT_SOURCE_DIR}/binaries/uv)
else()
  if(NOT EXISTS ${TESSALINE_UV_BINARY} OR IS_DIRECTORY ${TESSALINE_UV_BINARY})
    message(FATAL_ERROR "TESSALINE_UV_BINARY: no such file: ${TESSALINE_UV_BINARY}")
  endif()
  set(packaged_uv ${TESSALINE_UV_BINARY})
endif()

set(program_dir lib/tessaline)
set(share_dir share/tessaline)

install(TARGETS tessaline RUNTIME DESTINATION ${program_dir})
install(TARGETS tessaline_host LIBRARY DESTINATION ${program_dir})
install(PROGRAMS ${packaged_uv} DESTINATION ${program_dir} RENAME uv)
install(FILES ${CMAKE_BINARY_DIR}/version DESTINATION ${program_dir})

# The resources: what the build copies into resources/ (src/main/CMakeLists.txt).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/dashboard/ DESTINATION ${share_dir}
        USE_SOURCE_PERMISSIONS PATTERN "__pycache__" EXCLUDE)

# Relative links, made in the build tree and installed as links.
set(links ${CMAKE_BINARY_DIR}/package-links)
file(REMOVE_RECURSE ${links})
file(MAKE_DIRECTORY ${links}/lib ${links}/bin ${links}/icons)
file(CREATE_LINK ../../share/tessaline ${links}/lib/resources SYMBOLIC)
file(CREATE_LINK ../lib/tessaline/tessaline ${links}/bin/tessaline SYMBOLIC)
install(FILES ${links}/lib/resources DESTINATION ${program_dir})
install(FILES ${links}/bin/tessaline DESTINATION bin)
# The program's icons/ folder: links into the system's hicolor theme, where the icons are.
file(CREATE_LINK ../../icons/hicolor ${links}/icons/hicolor SYMBOLIC)
foreach(icon 16x16 22x22 32x32 48x48 128x128 128x128@2x)
  set(theme_size ${icon})
  if(icon STREQUAL "128x128@2x")
    set(theme_size 256x256)
  endif()
  file(CREATE_LINK ../../icons/hicolor/${theme_size}/apps/tessaline.png
       ${links}/icons/${icon}.png SYMBOLIC)
endforeach()
file(GLOB icon_links ${links}/icons/*)
install(FILES ${icon_links} DESTINATION ${share_dir}/icons)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/tessaline.desktop DESTINATION share/applications)
foreach(size 16 22 32 48)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME tessaline.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/icons/128x128.png
        DESTINATION share/icons/hicolor/128x128/apps RENAME tessaline.png)
install(FILES ${PROJECT_SOURCE_DIR}/icons/128x128@2x.png
        DESTINATION share/icons/hicolor/256x256/apps RENAME tessaline.png)
install(FILES ${PROJECT_SOURCE_DIR}/icons/leaf.svg
        DESTINATION share/icons/hicolor/scalable/apps RENAME tessaline.svg)

# /usr/share/doc/tessaline: the copyright (with uv's licence when a real uv ships) and the
# changelog of a native package, compressed as Debian has it.
set(doc_dir share/doc/tessaline)
set(package_doc ${CMAKE_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${package_doc})
file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright copyright_text)
if(NOT TESSALINE_UV_BINARY STREQUAL "")
  file(READ ${PROJECT_SOURCE_DIR}/packaging/copyright-uv uv_copyright_text)
  string(APPEND copyright_text "${uv_copyright_text}")
endif()
file(WRITE ${package_doc}/copyright "${copyright_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/packaging/copyright-uv)
# The date is the configure run's, so the file changes only with the version.
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(NOT EXISTS ${package_doc}/changelog-${PROJECT_VERSION})
  file(WRITE ${package_doc}/changelog-${PROJECT_VERSION}
       "tessaline (${PROJECT_VERSION}) stable; urgency=medium\n\n"
       "  * Release ${PROJECT_VERSION}.\n\n"
       " -- Tessaline <support@tessaline.app>  ${changelog_date}\n")
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  execute_process(COMMAND ${GZIP_EXECUTABLE} -9 -n -c ${package_doc}/changelog-${PROJECT_VERSION}
                  OUTPUT_FILE ${package_doc}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
endif()
install(FILES ${package_doc}/copyright ${package_doc}/changelog.gz DESTINATION ${doc_dir})

# ----- the Debian package -----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VENDOR Tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop host for the Tessaline practice dashboard")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Provisions a private Python environment for the practice dashboard, starts\n"
    "and supervises its server on the loopback interface, shows its pages in\n"
    "native windows and lives in the tray.")
set(CPACK_PACKAGE_CONTACT "Tessaline <support@tessaline.app>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tessaline.app)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack strips the binaries itself and keeps what it strips in tessaline-dbgsym.
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# CPack adds ldconfig calls in a postinst and a postrm for any shared object under /usr/lib; the
# host module is loaded by path, never through the loader's cache, and a postrm would leave the
# package behind in the "config-files" state after `remove`. The script takes both out again.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_without_ldconfig.cmake)
# The libraries the binaries link, as dpkg-shlibdeps finds them; then what is started as a
# program: xdg-mime and xdg-open, and for the stand-in uv the machine's Python.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(package_depends "xdg-utils")
if(TESSALINE_UV_BINARY STREQUAL "")
  string(APPEND package_depends ", python3 (>= 3.8), python3-venv")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${package_depends}")
include(CPack)
