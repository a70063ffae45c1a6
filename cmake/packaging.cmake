# What `cmake --install` puts where, and the Debian package `cpack -G DEB` makes of it.
#
#   /usr/lib/tessaline/tessaline               the launcher
#   /usr/lib/tessaline/libtessaline_host.so    the host module it loads
#   /usr/lib/tessaline/uv                      the uv that provisioning runs (beside the launcher)
#   /usr/lib/tessaline/version
#   /usr/lib/tessaline/resources -> ../../share/tessaline
#   /usr/share/tessaline/                      the dashboard's files and icons/
#   /usr/bin/tessaline -> ../lib/tessaline/tessaline
#   /usr/share/applications/tessaline.desktop  the menu entry; it also claims tessaline: links
#   /usr/share/icons/hicolor/<size>/apps/tessaline.png, scalable/apps/tessaline.svg
#
# The program folder keeps the layout of the build tree (launcher, module, uv and resources/
# side by side), which is what the launcher looks for: it finds itself through /proc/self/exe,
# so starting it by the link in /usr/bin changes nothing. The resources themselves, which are
# the same on every architecture, live in /usr/share as Debian expects.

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
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icons/ DESTINATION ${share_dir}/icons)
foreach(size 16 22 32 48)
  install(FILES ${PROJECT_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${share_dir}/icons/hicolor/${size}x${size}/apps RENAME tessaline.png)
endforeach()

# Relative links, made in the build tree and installed as links.
set(links ${CMAKE_BINARY_DIR}/package-links)
file(MAKE_DIRECTORY ${links}/lib ${links}/bin)
file(CREATE_LINK ../../share/tessaline ${links}/lib/resources SYMBOLIC)
file(CREATE_LINK ../lib/tessaline/tessaline ${links}/bin/tessaline SYMBOLIC)
install(FILES ${links}/lib/resources DESTINATION ${program_dir})
install(FILES ${links}/bin/tessaline DESTINATION bin)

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

# ----- the Debian package -----
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tessaline)
set(CPACK_PACKAGE_VENDOR Tessaline)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop host for the Tessaline practice dashboard")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "Provisions a private Python environment for the practice dashboard, starts and supervises "
    "its server on the loopback interface, shows its pages in native windows and lives in the "
    "tray.")
set(CPACK_PACKAGE_CONTACT "Tessaline <support@tessaline.app>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://tessaline.app)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
# The libraries the binaries link, as dpkg-shlibdeps finds them; then what is started as a
# program: xdg-mime and xdg-open, and for the stand-in uv the machine's Python.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(package_depends "xdg-utils")
if(TESSALINE_UV_BINARY STREQUAL "")
  string(APPEND package_depends ", python3 (>= 3.8), python3-venv")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${package_depends}")
include(CPack)
