# The release and where an installation puts its files.
#
# FLK_RELEASE_VERSION and FLK_RELEASE_DATE (YYYY-MM-DD) come from the newest
# entry of dist/debian/changelog, the release history the package carries;
# the man pages are dated by it.
file(STRINGS "${PROJECT_SOURCE_DIR}/dist/debian/changelog" FLK_CHANGELOG_LINES)
list(GET FLK_CHANGELOG_LINES 0 FLK_CHANGELOG_HEAD)
if(NOT FLK_CHANGELOG_HEAD MATCHES "^ferrolink \\(([0-9][0-9.]*)\\) ")
  message(FATAL_ERROR "dist/debian/changelog: the first line does not name a version: ${FLK_CHANGELOG_HEAD}")
endif()
set(FLK_RELEASE_VERSION "${CMAKE_MATCH_1}")
set(FLK_RELEASE_DATE "")
foreach(line IN LISTS FLK_CHANGELOG_LINES)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(day "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_3}")
    list(FIND "Jan;Feb;Mar;Apr;May;Jun;Jul;Aug;Sep;Oct;Nov;Dec" "${CMAKE_MATCH_2}" month)
    math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
    string(LENGTH "${day}" dayDigits)
    if(dayDigits EQUAL 1)
      set(day "0${day}")
    endif()
    if(month LESS 10)
      set(month "0${month}")
    endif()
    set(FLK_RELEASE_DATE "${year}-${month}-${day}")
    break()
  endif()
endforeach()
if(NOT FLK_RELEASE_DATE)
  message(FATAL_ERROR "dist/debian/changelog: the newest entry has no trailer line with a date")
endif()

# An installation goes where the Debian package puts its files: /usr unless
# another prefix is asked for.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()
include(GNUInstallDirs)

# flkd is not a command of its own users: it lives in a folder of the
# package, and its settings file beside it (flkd.cfg) is a link to the
# settings folder under /etc.
set(FLK_DAEMON_INSTALL_DIR "lib/ferrolink")
set(FLK_DAEMON_INSTALL_PATH "${CMAKE_INSTALL_PREFIX}/${FLK_DAEMON_INSTALL_DIR}/flkd")
set(FLK_SETTINGS_INSTALL_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/ferrolink")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(flkDefaultUnitDir "/lib/systemd/system")
else()
  set(flkDefaultUnitDir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
set(FLK_SYSTEMD_UNIT_DIR "${flkDefaultUnitDir}" CACHE PATH "Where the systemd unit is installed")

# The man pages are generated from the programs' own help texts into here.
set(FLK_MAN_DIR "${CMAKE_BINARY_DIR}/man")
