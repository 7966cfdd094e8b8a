// Close while input floods in, through the Windows backend's real overlapped reads. A file stands
// in for the device: every read of it completes at once, as reads of a device that streams
// faster than it is read do, so the reader's wait always finds its read done before the stop
// event. Close must still end both threads promptly, and no report may be handled after it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "frame/slots.h"
#include "platform/win32/win32.h"
#include "talvo.h"
#include "talvo_config.h"
#include "transport/channel.h"

namespace talvo::test {
namespace {

char g_file[MAX_PATH];
constexpr uint32_t kSerial = 0xF100D;

// The Windows backend, but with one module listed whose device is the file: enumeration and
// probing are made up, everything from the open on is the real thing.
const platform::Backend& fileBackend() {
    static const platform::Backend b = [] {
        platform::Backend c = platform::win32Backend();
        c.name = "win32, a file as the device";
        c.enumBegin = [] { return reinterpret_cast<platform::Enumeration*>(g_file); };
        c.enumInterface = [](platform::Enumeration*, uint32_t index, char** path) {
            if (index > 0) return platform::EnumStep::End;
            char text[128];
            std::snprintf(text, sizeof text,
                          "\\\\?\\hid#vid_%04x&pid_%04x#7&f100d&0&0000#"
                          "{4d1e55b2-f16f-11cf-88cb-001111000030}",
                          config::kUsbVendorId, config::kUsbProductId);
            *path = _strdup(text);
            return *path ? platform::EnumStep::Interface : platform::EnumStep::Skip;
        };
        c.enumEnd = [](platform::Enumeration*) {};
        c.probeOpen = [](const char*) { return reinterpret_cast<platform::Probe*>(g_file); };
        c.probeSerial = [](platform::Probe*, char16_t serial[256]) {
            const char16_t text[] = u"F100D";
            std::memcpy(serial, text, sizeof text);
            return true;
        };
        c.probeCollection = [](platform::Probe*, uint16_t* page, uint16_t* usage) {
            *page = 0xFF00;
            *usage = 1;
            return true;
        };
        c.probeClose = [](platform::Probe*) {};
        c.openExclusive = [](const char*) {
            return platform::win32Backend().openExclusive(g_file);
        };
        return c;
    }();
    return b;
}

std::atomic<uint64_t> g_handled{0};
std::atomic<bool> g_closeReturned{false};
std::atomic<uint64_t> g_handledAfterClose{0};

void countReport(uint16_t, const uint8_t*) {
    if (g_closeReturned.load()) g_handledAfterClose.fetch_add(1);
    g_handled.fetch_add(1);
}

class Win32Flood : public testing::Test {
  protected:
    void SetUp() override {
        char dir[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof dir, dir), 0u);
        ASSERT_NE(GetTempFileNameA(dir, "tlv", 0, g_file), 0u);
        HANDLE h = CreateFileA(g_file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        uint8_t report[kReportSize] = {};
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(h, report, sizeof report, &written, nullptr));
        CloseHandle(h);
        platform::install(&fileBackend());
        libraryLoad();
    }
    void TearDown() override {
        for (uint16_t d = 0; d < 8; ++d)
            TALVO_CloseDevice(d);
        libraryUnload();
        DeleteFileA(g_file);
    }
};

TEST_F(Win32Flood, CloseDuringAFloodOfInputReturnsPromptly) {
    ASSERT_EQ(TALVO_ScanDevice(), 0u);
    uint16_t d = 0xFFFF;
    ASSERT_EQ(TALVO_OpenDevice(&d, config::kUsbProductId, kSerial), 0u);
    setHandlers(d, countReport, nullptr);
    const auto start = std::chrono::steady_clock::now();
    while (g_handled.load() < 1000 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
        Sleep(1);
    ASSERT_GE(g_handled.load(), 1000u) << "the reads of the file do not complete";

    // A close that waits for the input to pause would wait for ever here: end the process with a
    // failure instead of hanging the suite.
    std::atomic<bool> closed{false};
    std::thread watchdog([&] {
        const auto t0 = std::chrono::steady_clock::now();
        while (!closed.load()) {
            if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10)) {
                std::printf("FAILED: close did not return within 10 s during a flood of input\n");
                std::fflush(stdout);
                TerminateProcess(GetCurrentProcess(), 1);
            }
            Sleep(5);
        }
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TALVO_CloseDevice(d), 0u);
    const auto took = std::chrono::steady_clock::now() - t0;
    g_closeReturned = true;
    closed = true;
    watchdog.join();
    const uint64_t handledAtClose = g_handled.load();
    // The scenario: time for a report that was still on its way to be handled, if one were.
    Sleep(100);

    const double ms = std::chrono::duration<double, std::milli>(took).count();
    std::printf("[ close    ] %.2f ms during a flood, %llu reports handled\n", ms,
                (unsigned long long)handledAtClose);
    EXPECT_LT(ms, 2000.0) << "close waited " << ms << " ms for the input to pause";
    EXPECT_EQ(g_handledAfterClose.load(), 0u) << "a report was handled after close returned";
    EXPECT_EQ(g_handled.load(), handledAtClose);
}

}  // namespace
}  // namespace talvo::test
