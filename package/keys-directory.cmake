# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree before the package is made: the
# package makes the keys directory tarnwick-keys reads by default, /etc/tarnwick/keys (root,
# 0755, as every directory of the package), so that the deployment guide's steps work as soon
# as it is installed. It is made here rather than by an install() rule, so that an install
# without the package (cmake --install, under any prefix) touches nothing under /etc.
cmake_policy(VERSION 3.25)
if(NOT IS_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  message(FATAL_ERROR "keys-directory.cmake: no staging tree '${CPACK_TEMPORARY_INSTALL_DIRECTORY}'")
endif()
file(MAKE_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/etc/tarnwick/keys")
