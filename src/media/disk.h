// Putting what was written on the disk itself, not only in the system's cache: a finished
// recording must survive the machine crashing or losing power right after.
#pragma once

#include <filesystem>

namespace quillo {

// Flushes the file's data and size to the disk. Throws PlatformError with the system's text.
void syncFileToDisk(const std::filesystem::path& file);
// Flushes the directory's entries (a file created or renamed in it). Throws PlatformError.
void syncDirectoryToDisk(const std::filesystem::path& directory);

}  // namespace quillo
