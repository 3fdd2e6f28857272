// Compiled into each program that links mvsignature::mvsignature (in the build tree, into each
// tool): the resource root the program falls back on when neither the host nor
// MVS_RESOURCE_ROOT names one. The CMake target that brings this file in sets the path: the
// build tree's staged bundles, or the share folder of wherever the package now lies. Weak, so a
// program that gets the file twice still links.
extern "C" __attribute__((weak)) const char* mvs_package_resource_root() {
  return MVS_PACKAGE_RESOURCE_ROOT;
}
