// talvo.dll loaded at run time, as a program that binds it by name does: LoadLibrary, then
// GetProcAddress for every function, then FreeLibrary, more than once in one process.
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <set>

namespace {

const char* const kNames[] = {
#define TALVO_EXPORT(name) #name,
#include "talvo_exports.inc"
#undef TALVO_EXPORT
};

TEST(Win32DllLoad, AllNamesResolveAndTheLibraryWorksAcrossReloads) {
    ASSERT_EQ(std::size(kNames), 38u);
    ASSERT_EQ(GetModuleHandleA("talvo.dll"), nullptr) << "this program must not link the DLL";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        HMODULE dll = LoadLibraryA("talvo.dll");
        ASSERT_NE(dll, nullptr) << "LoadLibrary failed with error " << GetLastError();

        std::set<FARPROC> distinct;
        for (const char* name : kNames) {
            FARPROC f = GetProcAddress(dll, name);
            EXPECT_NE(f, nullptr) << name;
            distinct.insert(f);
        }
        EXPECT_EQ(distinct.size(), std::size(kNames)) << "two names share one address";

        auto version = reinterpret_cast<uint32_t (*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(dll, "TALVO_GetDllVersion")));
        auto scan = reinterpret_cast<uint32_t (*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(dll, "TALVO_ScanDevice")));
        ASSERT_NE(version, nullptr);
        ASSERT_NE(scan, nullptr);
        EXPECT_EQ(version(), 2000000u);
        // 0, not 4: the load installed the Windows backend, and enumeration started.
        EXPECT_EQ(scan(), 0u);

        EXPECT_TRUE(FreeLibrary(dll));
        EXPECT_EQ(GetModuleHandleA("talvo.dll"), nullptr) << "the DLL stayed loaded";
    }
}

// Threads of this process, from a system snapshot.
int threadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 t;
    t.dwSize = sizeof t;
    int n = 0;
    for (BOOL more = Thread32First(snap, &t); more; more = Thread32Next(snap, &t))
        if (t.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

// A program that loads the DLL for each job and frees it after: a hundred rounds, each with a
// scan, leave no handle, thread or memory behind.
TEST(Win32DllLoad, AHundredLoadsWithAScanEachLeaveNothingBehind) {
    auto round = [] {
        HMODULE dll = LoadLibraryA("talvo.dll");
        ASSERT_NE(dll, nullptr) << "LoadLibrary failed with error " << GetLastError();
        auto scan = reinterpret_cast<uint32_t (*)()>(
            reinterpret_cast<void (*)()>(GetProcAddress(dll, "TALVO_ScanDevice")));
        auto list = reinterpret_cast<uint8_t (*)(uint16_t*, uint32_t*)>(
            reinterpret_cast<void (*)()>(GetProcAddress(dll, "TALVO_ListDevice")));
        ASSERT_NE(scan, nullptr);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(scan(), 0u);
        uint16_t pids[256];
        uint32_t serials[256];
        list(pids, serials);
        ASSERT_TRUE(FreeLibrary(dll));
        ASSERT_EQ(GetModuleHandleA("talvo.dll"), nullptr) << "the DLL stayed loaded";
    };
    round();  // what the first load makes for the process's life
    DWORD handles = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handles));
    const int threads = threadCount();
    PROCESS_MEMORY_COUNTERS_EX mem = {};
    mem.cb = sizeof mem;
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(),
                                     reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof mem));
    for (int i = 0; i < 100; ++i) {
        round();
        if (HasFatalFailure()) return;
    }
    DWORD handlesAfter = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &handlesAfter));
    PROCESS_MEMORY_COUNTERS_EX memAfter = {};
    memAfter.cb = sizeof memAfter;
    ASSERT_TRUE(GetProcessMemoryInfo(GetCurrentProcess(),
                                     reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memAfter),
                                     sizeof memAfter));
    const long long grown = (long long)memAfter.WorkingSetSize - (long long)mem.WorkingSetSize;
    std::printf("100 loads: handles %lu -> %lu, threads %d -> %d, working set %llu kB, %+lld kB\n",
                (unsigned long)handles, (unsigned long)handlesAfter, threads, threadCount(),
                (unsigned long long)memAfter.WorkingSetSize / 1024, grown / 1024);
    EXPECT_EQ(handlesAfter, handles);
    EXPECT_EQ(threadCount(), threads);
    // Under Wine the working set grows by about 5 kB with each load and unload even when no
    // call is made (a system DLL: a few hundred bytes), and by about 4 kB more with a scan;
    // 16 kB a round still catches any buffer or list of the library's left behind.
    EXPECT_LT(grown, 100 * 16 * 1024);
}

}  // namespace
