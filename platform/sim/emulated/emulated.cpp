// Load and unload of libtalvo-emulated.so (talvo-emulated.dll on Windows): the library on the
// simulated platform instead of the OS backend, with emulated modules plugged into it, so that
// a program can be tried without hardware. The modules are named by TALVO_EMULATED_MODULES,
// read once at load.
#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/sim/emulated/modules.h"

namespace {

using namespace talvo;

#ifndef _WIN32
struct Teardown {
    ~Teardown() { emulated::unload(); }
};
#endif

// On Linux this file is linked after the simulated platform and the emulator, so their static
// objects are constructed when this runs; on Windows DllMain calls it, after the C runtime has
// constructed every static object of the DLL.
#ifdef _WIN32
void load() {
#else
__attribute__((constructor)) void load() {
#endif
    emulated::load();
#ifdef _WIN32
    // Once loaded, the DLL stays until its process ends, which takes the threads with it. The
    // modules' clock threads run its code, and under the loader lock of an unload no thread
    // can be joined: each thread's own exit waits for that lock.
    HMODULE self;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCSTR>(&load), &self);
#else
    // The teardown is not an ELF destructor: at exit those run after the exit handlers, and
    // exit handlers destroy the static objects of the simulated platform. A local static's
    // destructor is an exit handler of this library, registered now, after theirs: it runs
    // before they are destroyed, at exit and at dlclose alike.
    static Teardown teardown;
#endif
}

}  // namespace

#ifdef _WIN32
// The loader finds it by name; no header of ours declares it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

// Runs under the loader lock: load() starts the modules' clock threads but waits for none.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) load();
    return TRUE;
}
#endif
