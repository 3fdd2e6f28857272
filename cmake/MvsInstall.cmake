# Install rules: the static libraries, the public headers (kept in their subsystem folders; the
# *_internal.h beside them stay out) and a CMake package, so a host can find_package(mvsignature)
# and link mvsignature::mvsignature (and mvsignature::ui_qt for the Qt front end). The package's
# configuration finds every dependency the exported targets name; scripts/test builds a small
# host against an installed copy (tests/install_consumer).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(mvsignature INTERFACE)
target_link_libraries(mvsignature INTERFACE ${MVS_ALL_LIBRARIES} mvs_resource_root)
add_library(mvsignature::mvsignature ALIAS mvsignature)

install(TARGETS ${MVS_ALL_LIBRARIES} mvs_resource_root mvsignature EXPORT mvsignatureTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mvsignature)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mvsignature
  FILES_MATCHING PATTERN "*.h" PATTERN "*_internal.h" EXCLUDE PATTERN "models" EXCLUDE)
install(EXPORT mvsignatureTargets NAMESPACE mvsignature::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mvsignature)
# Compiled into the host: its resource root under the package's own prefix (MvsTargets.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/cmake/mvsignature_resource_root.cc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mvsignature)
# The Qt front end, so a Linux host can show the screens; an export of its own, since only it
# needs Qt.
if(TARGET mvs_ui_qt)
  install(TARGETS mvs_ui_qt EXPORT mvsignatureUiQtTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mvsignature)
  install(EXPORT mvsignatureUiQtTargets NAMESPACE mvsignature::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mvsignature)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/mvsignatureConfig.cmake.in
  ${PROJECT_BINARY_DIR}/mvsignatureConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mvsignature)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/mvsignatureConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/mvsignatureConfig.cmake ${PROJECT_BINARY_DIR}/mvsignatureConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/mvsignature)
