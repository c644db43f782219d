#include "media/ffmpeg_library.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/platform_error.h"

namespace quillo::ffmpeg {
namespace {

#define QUILLO_STRINGIFY_(value) #value
#define QUILLO_STRINGIFY(value) QUILLO_STRINGIFY_(value)
// The libraries' major versions are those of the headers we were built with: their ABI.
constexpr const char* avcodecName = "libavcodec.so." QUILLO_STRINGIFY(LIBAVCODEC_VERSION_MAJOR);
constexpr const char* avformatName = "libavformat.so." QUILLO_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR);

// Handles are never closed: the functions stay in use until the process ends.
void* open(const char* name) {
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        throw PlatformError(std::string("Could not load ") + name + ": " + (reason ? reason : "unknown reason"));
    }
    return handle;
}

template <typename Function>
void find(void* handle, const char* libraryName, const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!function) throw PlatformError(std::string("Could not find ") + name + " in " + libraryName);
}

Library load() {
    Library loaded;
    void* avcodec = open(avcodecName);
    void* avformat = open(avformatName);
#define QUILLO_FFMPEG_FIND(library, name) find(library, library##Name, #name, loaded.name);
    QUILLO_FFMPEG_LOADED_FUNCTIONS(QUILLO_FFMPEG_FIND)
#undef QUILLO_FFMPEG_FIND
    return loaded;
}

}  // namespace

const Library& library() {
    // Called for every box and packet: once loaded, one atomic load. A failed load is tried
    // again by the next caller, so that each gets the reason.
    static std::mutex lock;
    static Library loaded;
    static std::atomic<bool> isLoaded{false};
    if (isLoaded.load(std::memory_order_acquire)) return loaded;
    std::lock_guard guard(lock);
    if (!isLoaded.load(std::memory_order_relaxed)) {
        loaded = load();
        isLoaded.store(true, std::memory_order_release);
    }
    return loaded;
}

}  // namespace quillo::ffmpeg
