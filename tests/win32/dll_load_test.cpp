// talvo.dll loaded at run time, as a program that binds it by name does: LoadLibrary, then
// GetProcAddress for every function, then FreeLibrary, more than once in one process.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
