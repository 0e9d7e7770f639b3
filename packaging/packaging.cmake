# Read by cpack as it makes the package (CPACK_PROJECT_CONFIG_FILE): what can only be known
# on the machine that makes it.
cmake_policy(SET CMP0057 NEW) # if(IN_LIST)

# A package lives under /usr; a build configured for another prefix would put its unit and
# options file where neither systemd nor dpkg looks.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "the package installs under /usr: configure the build with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(scripts/package.sh does)")
endif()

# The changelog's latest entry names the version the package carries.
set(version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(STRINGS "${CPACK_KELVOR_CHANGELOG}" latest LIMIT_COUNT 1)
if(NOT latest MATCHES "^kelvor \\(${version}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${latest}\": add an entry for kelvor (${version})")
endif()

# Depends also on the packages holding the plugins Qt loads at run time, unless a linked
# library's package holds them too (dpkg-shlibdeps names that one, with its version).
include("${CPACK_KELVOR_RUNTIME_FILES}")
function(kelvor_owner file out)
  execute_process(COMMAND dpkg-query --search "${file}" OUTPUT_VARIABLE owner RESULT_VARIABLE status
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "no installed package holds ${file}: install it before making the package")
  endif()
  string(REGEX REPLACE "[:,].*" "" owner "${owner}")
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()
set(linked)
foreach(library IN LISTS KELVOR_LINKED_QT)
  kelvor_owner("${library}" owner)
  list(APPEND linked "${owner}")
endforeach()
set(depends "${CPACK_DEBIAN_PACKAGE_DEPENDS}")
foreach(plugin IN LISTS KELVOR_PLUGINS)
  kelvor_owner("${plugin}" owner)
  if(NOT owner IN_LIST linked AND NOT depends MATCHES "(^|, )${owner}($|,| )")
    string(APPEND depends ", ${owner}")
  endif()
endforeach()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
