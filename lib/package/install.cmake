# SPDX-License-Identifier: MIT
# Installs the header, the library, a CMake package exporting vorlek::curl and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorlek)
# What a program using an installed static libvorlek links itself: OpenSSL and the decoders too.
list(JOIN vorlek_decoder_modules " " pc_decoders)
get_target_property(vorlek_type vorlek_curl TYPE)
if(vorlek_type STREQUAL STATIC_LIBRARY)
  set(vorlek_static ON)
  set(pc_openssl_public " libssl libcrypto ${pc_decoders}")
  set(pc_openssl_private "")
else()
  set(vorlek_static OFF)
  set(pc_openssl_public "")
  set(pc_openssl_private "libssl libcrypto ${pc_decoders}")
endif()
install(TARGETS vorlek_curl EXPORT vorlekTargets INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${VORLEK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vorlek)
install(EXPORT vorlekTargets NAMESPACE vorlek:: DESTINATION ${package_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/vorlekConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/vorlekConfig.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vorlekConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorlekConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/vorlekConfigVersion.cmake DESTINATION ${package_dir})

# The .pc finds its prefix from its own place, so the tree can be installed anywhere
# (cmake --install --prefix) or moved; absolute install dirs are taken as they are.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${pc_dir}")
  set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH pc_prefix /${pc_dir} /)
  string(REGEX REPLACE "/$" "" pc_prefix "\${pcfiledir}/${pc_prefix}")
endif()
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/vorlek.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vorlek.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vorlek.pc DESTINATION ${pc_dir})
