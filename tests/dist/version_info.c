/* Reads the version resource of each file named, as Explorer and installers read it
 * (GetFileVersionInfo, VerQueryValue), and prints one line per file:
 *
 *   FILE|FILEVERSION|ProductName|FileDescription|OriginalFilename|FileVersion|ProductVersion
 *
 * FILEVERSION is the fixed part, as a.b.c.d. A file without a resource prints FILE|none.
 *
 *   version_info.exe FILE...      (exit status 0 unless a query fails)
 */
#include <windows.h>

#include <stdio.h>

static const char* text(const void* info, WORD language, WORD codePage, const char* key) {
    char query[96];
    snprintf(query, sizeof query, "\\StringFileInfo\\%04x%04x\\%s", language, codePage, key);
    char* value = NULL;
    UINT length = 0;
    if (!VerQueryValueA(info, query, (void**)&value, &length) || !value) return "?";
    return value;
}

int main(int argc, char** argv) {
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        DWORD ignored = 0;
        DWORD size = GetFileVersionInfoSizeA(argv[i], &ignored);
        if (size == 0) {
            printf("%s|none\n", argv[i]);
            continue;
        }
        void* info = HeapAlloc(GetProcessHeap(), 0, size);
        VS_FIXEDFILEINFO* fixed = NULL;
        UINT length = 0;
        struct {
            WORD language, codePage;
        }* translation = NULL;
        if (!info || !GetFileVersionInfoA(argv[i], 0, size, info) ||
            !VerQueryValueA(info, "\\", (void**)&fixed, &length) || length < sizeof *fixed ||
            !VerQueryValueA(info, "\\VarFileInfo\\Translation", (void**)&translation, &length) ||
            length < sizeof *translation) {
            printf("%s|unreadable\n", argv[i]);
            status = 1;
            continue;
        }
        const WORD l = translation->language, c = translation->codePage;
        printf("%s|%u.%u.%u.%u|%s|%s|%s|%s|%s\n", argv[i], (unsigned)HIWORD(fixed->dwFileVersionMS),
               (unsigned)LOWORD(fixed->dwFileVersionMS), (unsigned)HIWORD(fixed->dwFileVersionLS),
               (unsigned)LOWORD(fixed->dwFileVersionLS), text(info, l, c, "ProductName"),
               text(info, l, c, "FileDescription"), text(info, l, c, "OriginalFilename"),
               text(info, l, c, "FileVersion"), text(info, l, c, "ProductVersion"));
        HeapFree(GetProcessHeap(), 0, info);
    }
    return status;
}
