// The data root: one absolute folder, chosen by the host, under which everything the library
// persists lives (documents, caches, library folders, the crypto module's log file).
#pragma once

#include <string>
#include <vector>

namespace mvs::platform {

// Sets the data root. Returns false (and changes nothing) unless the path is absolute.
bool setDataRoot(const std::string& absolutePath);

// The data root, created with mode 0700 when absent. Unless the host set one, it is
// $MVS_DATA_ROOT, else $XDG_DATA_HOME/mvsignature, else $HOME/.local/share/mvsignature.
std::string dataRoot();

// Sub-folders of the data root, created on demand with mode 0700.
std::string documentsDir();
std::string cachesDir();
std::string libraryDir();

// The resource root: the folder that stands in for the host's main bundle, holding the
// resource bundles ("MVSignature.bundle", model and voice bundles). Read-only for the library.
// An empty path clears the host's setting. Returns false (and changes nothing) for a relative
// path.
bool setResourceRoot(const std::string& absolutePath);

// The host's resource root, else $MVS_RESOURCE_ROOT (a relative one is taken from the working
// folder when first read), else the root the program was built with: the build tree's staged
// bundles for the tools built beside the library, the installed package's own for a host built
// against it (the CMake package compiles it into the host), else the share folder of the
// library's own install prefix. Never created.
std::string resourceRoot();

// Empty when the resource root holds each named bundle; else one line for a person that names
// the root, where it came from and what it lacks. Programs check at start what they will read.
std::string resourceRootProblem(const std::vector<std::string>& bundles);

// Creates a folder and its parents with the given mode; true when it exists afterwards.
bool makeDirs(const std::string& path, unsigned mode = 0700);

}  // namespace mvs::platform
