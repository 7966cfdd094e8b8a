// The DLL's entry point. The C runtime calls it once its own start-up is done when a process
// loads the DLL, and before its own shutdown when the process unloads it.
#include <windows.h>

#include "frame/slots.h"
#include "platform/win32/win32.h"

// The loader finds it by name; no header of ours declares it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    // Runs under the loader lock: nothing here may wait, load a DLL or start a thread.
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            talvo::platform::install(&talvo::platform::win32Backend());
            talvo::libraryLoad();
            break;
        case DLL_PROCESS_DETACH:
            talvo::libraryUnload();
            break;
        default:
            break;
    }
    return TRUE;
}
