# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS, see packaging.cmake): takes
# the postinst and postrm that only call ldconfig out of each .deb. Any other maintainer script
# is left alone; a package whose scripts are anything else fails the run.

find_program(DPKG_DEB dpkg-deb REQUIRED)

# The scripts CPack writes, with nothing of ours in them.
set(ldconfig_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(ldconfig_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} -R ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  foreach(script postinst postrm)
    if(NOT EXISTS ${tree}/DEBIAN/${script})
      continue()
    endif()
    file(READ ${tree}/DEBIAN/${script} text)
    if(NOT text STREQUAL "${ldconfig_${script}}")
      message(FATAL_ERROR "${package}: the ${script} is not CPack's ldconfig call:\n${text}")
    endif()
    file(REMOVE ${tree}/DEBIAN/${script})
    set(changed TRUE)
  endforeach()
  if(changed)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -b ${tree} ${package}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
