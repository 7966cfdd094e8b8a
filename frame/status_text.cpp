/*
 * Turns a status code into a constant's name and a sentence. One constant table holds the named
 * codes, and a single shared entry answers for the module's error bytes that have no name. The two
 * exported calls both go through findStatusText and differ only in the field they hand out.
 * Everything returned points to constant static data, so callers keep the pointers without freeing
 * them and no lock is needed.
 */
#include "frame/status_text.h"

#include "talvo.h"
#ifdef TALVO_EXTENSIONS
#include "talvo_ex.h"
#endif

namespace talvo {
namespace {

// The texts stand in talvo.h's and talvo_ex.h's comments too, word for word: a reader of the
// header and a user of a message see the same sentence.
constexpr StatusText kNamed[] = {
    {TALVO_NoError, "TALVO_NoError", "success"},
    {TALVO_ErrEnumeration, "TALVO_ErrEnumeration",
     "TALVO_ScanDevice: the system's device enumeration cannot start (from any other call, 4 is "
     "the module's error byte)"},
    {TALVO_ErrDeviceNumber, "TALVO_ErrDeviceNumber",
     "device number above 7; from TALVO_OpenDevice: the module's HID device cannot be opened "
     "(unplugged, or held by another program)"},
    {TALVO_ErrModuleInUse, "TALVO_ErrModuleInUse", "the module is open already"},
    {TALVO_ErrNotListed, "TALVO_ErrNotListed", "no listed module with that product ID and serial"},
    {TALVO_ErrReportTooLong, "TALVO_ErrReportTooLong", "a packet to send is longer than 512 bytes"},
    {TALVO_ErrWriteFailed, "TALVO_ErrWriteFailed", "the latest report write to the module failed"},
    {TALVO_ErrQueueFull, "TALVO_ErrQueueFull", "eight reports already wait to be written"},
    {TALVO_ErrTooManyOpen, "TALVO_ErrTooManyOpen", "eight modules are open already"},
    {TALVO_ErrNotOpen, "TALVO_ErrNotOpen", "the slot of the device number is not open"},
    {TALVO_ErrNoReply, "TALVO_ErrNoReply", "the module did not reply within 1000 ms"},
    {TALVO_ErrPort, "TALVO_ErrPort", "the port is neither 1 nor 2"},
    {TALVO_ErrRxEmpty, "TALVO_ErrRxEmpty", "no received frame waits on the port"},
    {TALVO_ErrTxFull, "TALVO_ErrTxFull", "the transmit ring of the port is full"},
    {TALVO_ErrTooManyIds, "TALVO_ErrTooManyIds", "an acceptance list of more than 128 IDs"},
#ifdef TALVO_EXTENSIONS
    {TALVO_ErrExNotSupported, "TALVO_ErrExNotSupported",
     "this build or platform does not have the feature"},
    {TALVO_ErrExStructSize, "TALVO_ErrExStructSize",
     "a struct's size field is below its first layout"},
    {TALVO_ErrExArgument, "TALVO_ErrExArgument", "a required pointer is null, or a count is 0"},
    {TALVO_ErrExResource, "TALVO_ErrExResource", "the system could not give a waitable object"},
    {TALVO_ErrExTimeout, "TALVO_ErrExTimeout", "TALVO_ExDrainTx: not drained within the time-out"},
    {TALVO_ErrExUnplugged, "TALVO_ErrExUnplugged",
     "the device is unplugged: it can never complete"},
#endif
};

// Shared by many codes, so its code field is 0 and says nothing about the status looked up;
// callers keep the status they asked with.
constexpr StatusText kModuleByte = {0, nullptr, "the module refused the request (its error byte)"};

}  // namespace

const StatusText* findStatusText(uint32_t status) {
    for (const StatusText& e : kNamed)
        if (e.code == status) return &e;
    // Reached only after the table, so 4 gets its named entry with the enumeration text, while an
    // unnamed byte such as 200 gets the shared one. 256 matches neither and gives null.
    if (status >= 1 && status <= 255) return &kModuleByte;
    return nullptr;
}

// The count must point to writable storage; it is written without a test for null.
const StatusText* namedStatusTexts(uint32_t* count) {
    *count = uint32_t(sizeof kNamed / sizeof kNamed[0]);
    return kNamed;
}

}  // namespace talvo

#ifdef TALVO_EXTENSIONS
// Here rather than with the other extension calls, so that a program linking the static core
// for these two alone (the CLI's message library) pulls in no device code.
extern "C" {

TALVO_API const char* TALVO_ExStatusText(uint32_t status) {
    const talvo::StatusText* e = talvo::findStatusText(status);
    return e ? e->text : nullptr;
}

// Null has two meanings here: an unknown code, or a module error byte, which has a text but no
// name. TALVO_ExStatusText tells them apart, as it returns null only for the unknown code.
TALVO_API const char* TALVO_ExStatusName(uint32_t status) {
    const talvo::StatusText* e = talvo::findStatusText(status);
    return e ? e->name : nullptr;
}

}  // extern "C"
#endif
