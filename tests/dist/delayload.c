/* A program linked as MSVC links (clang for x86_64-pc-windows-msvc, lld-link), with no C runtime
 * at all: its own entry point, /NODEFAULTLIB, kernel32 through an import library made from a
 * .def, and talvo.dll through the zip's talvo.lib under /DELAYLOAD:talvo.dll. It must start
 * and report that talvo.dll is not loaded even where there is no talvo.dll; its first call into
 * the library then loads the DLL through the delay-load helper below (MSVC's delayimp.lib, left
 * out with the runtime).
 *
 *   delayload.exe          exit 0: started, talvo.dll not loaded, the library not called
 *   delayload.exe call     also calls TALVO_GetDllVersion: exit 0 when it returns 2000000,
 *                          3 when talvo.dll cannot be loaded
 */
#include <stddef.h>
#include <stdint.h>

#include "talvo.h"

#define WINAPI __stdcall
typedef void* HANDLE;
typedef void* HMODULE;
typedef intptr_t(WINAPI* FARPROC)(void);

__declspec(dllimport) HANDLE WINAPI GetStdHandle(uint32_t which);
__declspec(dllimport) int WINAPI
    WriteFile(HANDLE file, const void* data, uint32_t size, uint32_t* written, void* overlapped);
__declspec(dllimport) void WINAPI ExitProcess(uint32_t code);
__declspec(dllimport) HMODULE WINAPI GetModuleHandleA(const char* name);
__declspec(dllimport) HMODULE WINAPI LoadLibraryA(const char* name);
__declspec(dllimport) FARPROC WINAPI GetProcAddress(HMODULE module, const char* name);
__declspec(dllimport) const char* WINAPI GetCommandLineA(void);

static void say(const char* text) {
    uint32_t n = 0, written;
    while (text[n])
        ++n;
    WriteFile(GetStdHandle((uint32_t)-11), text, n, &written, NULL);
}

/* The delay-load descriptor the linker writes for each delay-loaded DLL (all RVAs). */
typedef struct {
    uint32_t attributes, dllName, module, addressTable, nameTable, boundTable, unloadTable,
        timeStamp;
} DelayDescriptor;

/* The image's own first byte, which the linker defines; RVAs are counted from it. As an object
 * it is a single char, so the arithmetic is done on its address as a number. */
extern const char __ImageBase;
#define AT(type, rva) ((type)((uintptr_t)&__ImageBase + (rva)))

/* Called by the linker's thunk on the first call of each delay-loaded function: loads the DLL
 * once, finds the function by the name in the descriptor's name table, and patches the
 * address table so that later calls go straight to it. */
FARPROC __delayLoadHelper2(const DelayDescriptor* d, FARPROC* slot) {
    HMODULE* module = AT(HMODULE*, d->module);
    if (!*module) *module = LoadLibraryA(AT(const char*, d->dllName));
    if (!*module) {
        say("delayload: talvo.dll cannot be loaded\n");
        ExitProcess(3);
    }
    const size_t index = (size_t)(slot - AT(FARPROC*, d->addressTable));
    const uint64_t entry = AT(const uint64_t*, d->nameTable)[index];
    if (entry >> 63) {
        say("delayload: an import by ordinal\n");
        ExitProcess(4);
    }
    FARPROC f = GetProcAddress(*module, AT(const char*, (uint32_t)entry + 2)); /* past the hint */
    if (!f) {
        say("delayload: a function is missing from talvo.dll\n");
        ExitProcess(4);
    }
    *slot = f;
    return f;
}

static int endsWith(const char* text, const char* tail) {
    size_t n = 0, m = 0;
    while (text[n])
        ++n;
    while (tail[m])
        ++m;
    while (n > 0 && text[n - 1] == ' ')
        --n;
    if (m > n) return 0;
    for (size_t i = 0; i < m; ++i)
        if (text[n - m + i] != tail[i]) return 0;
    return 1;
}

void start(void) {
    say("delayload: started\n");
    if (GetModuleHandleA("talvo.dll")) {
        say("delayload: FAILED: talvo.dll was loaded at start\n");
        ExitProcess(1);
    }
    if (endsWith(GetCommandLineA(), " call")) {
        if (TALVO_GetDllVersion() != 2000000) {
            say("delayload: FAILED: TALVO_GetDllVersion is not 2000000\n");
            ExitProcess(1);
        }
        say("delayload: TALVO_GetDllVersion 2000000 through the delay-loaded DLL\n");
    }
    ExitProcess(0);
}
