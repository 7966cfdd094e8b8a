// What a leak shows as, read from /proc: open descriptors, threads and resident memory of this
// process. Shared by the lifecycle tests and the soak, which compare them before and after.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace talvo::test {

inline int countEntries(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the DIR's own descriptor
}

inline long rssKb() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace talvo::test
