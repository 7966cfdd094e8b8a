// The kernel side of a port: a CAN network interface made by the kernel's slcan line
// discipline on a pseudo-terminal. The daemon holds the pty's master side and speaks slcan on
// it; the kernel turns the lines into CAN frames of the interface and back.
#pragma once

#include <string>

namespace talvo::socketcan {

struct SlcanInterface {
    int master = -1;  // the daemon's side
    int slave = -1;   // carries the line discipline; the interface lives while it is open
    std::string name;
};

// Makes the interface and gives it `name`. On failure returns a message for the user (why, and
// what to do) and leaves nothing behind.
std::string createSlcanInterface(const std::string& name, SlcanInterface* out);

// Removes the interface (its line discipline goes, and the kernel unregisters it).
void destroySlcanInterface(SlcanInterface& iface);

// Whether an interface of that name exists.
bool interfaceExists(const std::string& name);

// Reads whether the interface is administratively up; false when it cannot be read.
bool interfaceUp(const std::string& name);

// Sets the interface up or down, as `ip link set NAME up|down` does. The kernel sends the
// channel's open or close line on the pty while the call runs, so a bridge must be reading the
// master side. Returns an error message, empty on success.
std::string setInterfaceUp(const std::string& name, bool up);

// A name the kernel accepts for a network interface: 1 to 15 characters, no '/', ':' or
// white space, not "." or "..".
bool validInterfaceName(const std::string& name);

}  // namespace talvo::socketcan
