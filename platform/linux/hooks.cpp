// Library load and unload for the Linux shared library: an ELF constructor and destructor play
// the part that process attach and detach play for a Windows DLL. They run when the dynamic
// loader maps and unmaps the library, before any call and after the last one.
#include "frame/slots.h"
#include "platform/linux/hidraw.h"

namespace {

__attribute__((constructor)) void talvoLoad() {
    talvo::platform::install(&talvo::platform::hidrawBackend());
    talvo::libraryLoad();
}

__attribute__((destructor)) void talvoUnload() {
    talvo::libraryUnload();
}

}  // namespace
