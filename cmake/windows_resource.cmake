# The Windows executable's version resource and icon, from config/app.json:
#   FILEVERSION / PRODUCTVERSION   bundle.windows.file_version ("0.1.1078.0"); its first three
#                                  parts must be the application's "version"
#   FileVersion / ProductVersion   bundle.windows.version_string ("0.1.0")
#   ProductName, FileDescription   product_name
#   CompanyName                    bundle.publisher
#   the icon                       icons/icon.ico
# Defines the object library tessaline_version_resource; an executable that links it carries the
# resource. Included by the top-level CMakeLists.txt when building for Windows.

set(app_json_path ${PROJECT_SOURCE_DIR}/config/app.json)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${app_json_path})
file(READ ${app_json_path} rc_app_json)
string(JSON rc_version GET "${rc_app_json}" version)
string(JSON rc_product GET "${rc_app_json}" product_name)
string(JSON rc_company GET "${rc_app_json}" bundle publisher)
string(JSON rc_file_version GET "${rc_app_json}" bundle windows file_version)
string(JSON rc_version_string GET "${rc_app_json}" bundle windows version_string)

if(NOT rc_file_version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "config/app.json: bundle.windows.file_version must be four numbers: ${rc_file_version}")
endif()
set(rc_parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3} ${CMAKE_MATCH_4})
foreach(part IN LISTS rc_parts)
  if(part GREATER 65535)
    message(FATAL_ERROR "config/app.json: bundle.windows.file_version parts go up to 65535: ${rc_file_version}")
  endif()
endforeach()
list(SUBLIST rc_parts 0 3 rc_leading)
list(JOIN rc_leading "." rc_leading)
if(NOT rc_leading STREQUAL rc_version)
  message(FATAL_ERROR "config/app.json: bundle.windows.file_version ${rc_file_version} does not match version ${rc_version}")
endif()
list(JOIN rc_parts "," rc_file_version_commas)

# The strings go into the resource script between double quotes as they are.
foreach(value IN ITEMS "${rc_product}" "${rc_company}" "${rc_version_string}")
  string(FIND "${value}" "\"" quote_at)
  string(FIND "${value}" "\\" backslash_at)
  if(value STREQUAL "" OR NOT value MATCHES "^[ -~]+$" OR quote_at GREATER -1 OR backslash_at GREATER -1)
    message(FATAL_ERROR "config/app.json: \"${value}\" must be printable ASCII without \" or \\ for the version resource")
  endif()
endforeach()
string(TOLOWER "${rc_product}" rc_internal_name)
set(rc_icon ${PROJECT_SOURCE_DIR}/icons/icon.ico)

set(rc_output ${CMAKE_BINARY_DIR}/generated/tessaline.rc)
configure_file(${PROJECT_SOURCE_DIR}/cmake/tessaline.rc.in ${rc_output} @ONLY)
add_library(tessaline_version_resource OBJECT ${rc_output})
set_source_files_properties(${rc_output} PROPERTIES OBJECT_DEPENDS ${rc_icon})
