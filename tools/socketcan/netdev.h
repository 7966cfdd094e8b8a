// The kernel side of a port: a CAN network interface made by the kernel's slcan line
// discipline on a pseudo-terminal. The daemon holds the pty's master side and speaks slcan on
// it; the kernel turns the lines into CAN frames of the interface and back.
#pragma once

#include <cstdint>
#include <string>

namespace talvo::socketcan {

struct SlcanInterface {
    int master = -1;  // the daemon's side: the pty's master, or the vcan's CAN_RAW socket
    int slave = -1;   // carries the line discipline; the interface lives while it is open
    std::string name;
    bool vcan = false;  // a vcan interface, removed by detachSlcanInterface
};

// Makes the interface and gives it `name`. On failure returns a message for the user (why, and
// what to do) and leaves nothing behind.
std::string createSlcanInterface(const std::string& name, SlcanInterface* out);

// Removes the interface (its line discipline goes, and the kernel unregisters it). An interface
// whose bit rate was set sends the channel's close line on the pty meanwhile and waits up to a
// second for it to be read: a bridge must still be reading the master side. The master stays
// open (the bridge may still use it) until destroySlcanInterface.
void detachSlcanInterface(SlcanInterface& iface);
// Detaches it if that was not done, and closes the master side.
void destroySlcanInterface(SlcanInterface& iface);

// The faster kernel side: a vcan interface named `name` and a CAN_RAW socket bound to it, in
// out->master. The kernel carries a frame between sockets without a round trip through a tty,
// and batches of frames go both ways in one call; but vcan never makes a sender wait, has no
// bit rate and no driver statistics of its own. On failure returns a message for the user and
// leaves nothing behind.
std::string createVcanInterface(const std::string& name, SlcanInterface* out);

// Gives the interface a bit rate, as `ip link set NAME type can bitrate N` does (it must be
// down, and N one of slcan's nine). From then on the kernel sends the bit rate and the open and
// close lines whenever the interface goes up or down, and `ip -details` shows the rate.
// Returns an error message, empty on success.
std::string setInterfaceBitrate(const std::string& name, uint32_t bitrate);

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
