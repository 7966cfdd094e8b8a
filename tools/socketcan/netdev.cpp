#include "tools/socketcan/netdev.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/netlink.h>
#include <linux/can/raw.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

#ifndef N_SLCAN
#define N_SLCAN 17
#endif

namespace talvo::socketcan {
namespace {

constexpr int kTxQueueLength = 1000;

std::string errnoText(int e) {
    return std::strerror(e);
}

// Interface ioctls go through any socket; a datagram socket of the local family is always there.
int controlSocket() {
    return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

bool copyName(const std::string& name, char (&dst)[IFNAMSIZ]) {
    if (name.size() >= IFNAMSIZ) return false;
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, name.data(), name.size());
    return true;
}

// One rtnetlink request about a link, and the kernel's answer to it.
class LinkRequest {
  public:
    LinkRequest(uint16_t type, uint16_t flags, int index) {
        m_.header.nlmsg_type = type;
        m_.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags);
        m_.header.nlmsg_seq = 1;
        m_.info.ifi_family = AF_UNSPEC;
        m_.info.ifi_index = index;
    }
    // Appends an attribute and returns it, for nesting (end() closes a nest).
    rtattr* add(uint16_t type, const void* data, size_t length) {
        auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&m_) + used_);
        a->rta_type = type;
        a->rta_len = uint16_t(RTA_LENGTH(length));
        if (length) std::memcpy(RTA_DATA(a), data, length);
        used_ += RTA_ALIGN(a->rta_len);
        return a;
    }
    void end(rtattr* nest) {
        nest->rta_len =
            uint16_t(reinterpret_cast<char*>(&m_) + used_ - reinterpret_cast<char*>(nest));
    }
    // 0, or the errno the kernel answered with.
    int send() {
        m_.header.nlmsg_len = uint32_t(used_);
        const int s = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (s < 0) return errno;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        int error = 0;
        if (::sendto(s, &m_, used_, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
            error = errno;
        } else {
            char reply[1024];
            const ssize_t n = ::recv(s, reply, sizeof reply, 0);
            const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
            if (n < ssize_t(NLMSG_LENGTH(sizeof(nlmsgerr))) || h->nlmsg_type != NLMSG_ERROR)
                error = EPROTO;
            else
                error = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        }
        ::close(s);
        return error;
    }

  private:
    struct {
        nlmsghdr header;
        ifinfomsg info;
        char attributes[256];
    } m_{};
    size_t used_ = NLMSG_LENGTH(sizeof(ifinfomsg));
};

}  // namespace

bool validInterfaceName(const std::string& name) {
    if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c == '/' || c == ':' || c <= ' ' || c >= 0x7F) return false;
    return true;
}

bool interfaceExists(const std::string& name) {
    return validInterfaceName(name) && if_nametoindex(name.c_str()) != 0;
}

std::string createSlcanInterface(const std::string& name, SlcanInterface* out) {
    SlcanInterface made;
    auto fail = [&](const std::string& why) {
        destroySlcanInterface(made);
        return why;
    };
    made.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (made.master < 0) return fail("cannot open a pseudo-terminal: " + errnoText(errno));
    char slaveName[64];
    if (::grantpt(made.master) != 0 || ::unlockpt(made.master) != 0 ||
        ::ptsname_r(made.master, slaveName, sizeof slaveName) != 0)
        return fail("cannot set up a pseudo-terminal: " + errnoText(errno));
    made.slave = ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (made.slave < 0)
        return fail(std::string("cannot open ") + slaveName + ": " + errnoText(errno));
    // Raw: the line discipline sees the bytes as the daemon writes them.
    termios tio{};
    if (::tcgetattr(made.slave, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(made.slave, TCSANOW, &tio);
    }
    const int disc = N_SLCAN;
    if (::ioctl(made.slave, TIOCSETD, &disc) != 0) {
        const int e = errno;
        if (e == EPERM || e == EACCES)
            return fail(
                "the kernel refused to make a CAN interface: talvo-socketcan needs the "
                "CAP_NET_ADMIN capability (run it as root, or see CAPABILITIES in "
                "talvo-socketcan(8)); if slcan is not loaded, load it: modprobe slcan");
        if (e == EINVAL || e == ENODEV || e == ENOENT)
            return fail(
                "the kernel has no slcan line discipline: load it with 'modprobe "
                "slcan' (kernel option CONFIG_CAN_SLCAN)");
        return fail("cannot attach the slcan line discipline: " + errnoText(e));
    }
    char kernelName[IFNAMSIZ] = {};
    if (::ioctl(made.slave, SIOCGIFNAME, kernelName) != 0)
        return fail("the slcan line discipline made no interface: " + errnoText(errno));
    made.name = kernelName;
    if (name != made.name) {
        const int s = controlSocket();
        if (s < 0) return fail("cannot open a control socket: " + errnoText(errno));
        ifreq req{};
        copyName(made.name, req.ifr_name);
        copyName(name, req.ifr_newname);
        const int rc = ::ioctl(s, SIOCSIFNAME, &req);
        const int e = errno;
        ::close(s);
        if (rc != 0) {
            if (e == EEXIST) return fail("interface name " + name + " is already taken");
            if (e == EPERM)
                return fail("renaming " + made.name + " to " + name +
                            " needs the CAP_NET_ADMIN capability");
            return fail("cannot rename " + made.name + " to " + name + ": " + errnoText(e));
        }
        made.name = name;
    }
    // slcan stops the interface's queue for every frame until the daemon has read it off the
    // pty, so the queue in front of it absorbs the daemon's scheduling delays: 10 frames (the
    // default for CAN) overflow, with ENOBUFS to senders that do not retry (canplayer), as soon
    // as the daemon is a few hundred microseconds late.
    {
        const int s = controlSocket();
        ifreq req{};
        copyName(made.name, req.ifr_name);
        req.ifr_qlen = kTxQueueLength;
        if (s >= 0) {
            ::ioctl(s, SIOCSIFTXQLEN, &req);
            ::close(s);
        }
    }
    *out = made;
    made = SlcanInterface{};
    return {};
}

void detachSlcanInterface(SlcanInterface& iface) {
    if (iface.vcan && !iface.name.empty()) {
        const unsigned index = if_nametoindex(iface.name.c_str());
        if (index != 0) LinkRequest(RTM_DELLINK, 0, int(index)).send();
        iface.vcan = false;
        return;
    }
    if (iface.slave < 0) return;
    // Back to the ordinary discipline first: the kernel unregisters the interface at once,
    // rather than when the last reference to the tty goes.
    const int disc = N_TTY;
    ::ioctl(iface.slave, TIOCSETD, &disc);
    ::close(iface.slave);
    iface.slave = -1;
}

void destroySlcanInterface(SlcanInterface& iface) {
    detachSlcanInterface(iface);
    if (iface.master >= 0) ::close(iface.master);
    iface = SlcanInterface{};
}

std::string setInterfaceBitrate(const std::string& name, uint32_t bitrate) {
    const unsigned index = validInterfaceName(name) ? if_nametoindex(name.c_str()) : 0;
    if (index == 0) return "no interface " + name;
    LinkRequest r(RTM_NEWLINK, 0, int(index));
    rtattr* linkInfo = r.add(IFLA_LINKINFO, nullptr, 0);
    r.add(IFLA_INFO_KIND, "can", 4);
    rtattr* data = r.add(IFLA_INFO_DATA, nullptr, 0);
    can_bittiming timing{};
    timing.bitrate = bitrate;
    r.add(IFLA_CAN_BITTIMING, &timing, sizeof timing);
    r.end(data);
    r.end(linkInfo);
    if (const int e = r.send())
        return "the kernel refused bit rate " + std::to_string(bitrate) + " for " + name + ": " +
               errnoText(e);
    return {};
}

std::string createVcanInterface(const std::string& name, SlcanInterface* out) {
    if (!validInterfaceName(name)) return "'" + name + "' is no interface name";
    LinkRequest r(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL, 0);
    r.add(IFLA_IFNAME, name.c_str(), name.size() + 1);
    rtattr* linkInfo = r.add(IFLA_LINKINFO, nullptr, 0);
    r.add(IFLA_INFO_KIND, "vcan", 5);
    r.end(linkInfo);
    if (const int e = r.send()) {
        if (e == EEXIST) return "interface name " + name + " is already taken";
        if (e == EPERM)
            return "the kernel refused to make a CAN interface: talvo-socketcan needs the "
                   "CAP_NET_ADMIN capability";
        if (e == EOPNOTSUPP || e == ENODEV)
            return "the kernel has no vcan: load it with 'modprobe vcan' (kernel option "
                   "CONFIG_CAN_VCAN)";
        return "cannot make the vcan interface " + name + ": " + errnoText(e);
    }
    SlcanInterface made;
    made.name = name;
    made.vcan = true;
    auto fail = [&](const std::string& why) {
        destroySlcanInterface(made);
        return why;
    };
    {
        const int s = controlSocket();
        ifreq req{};
        copyName(name, req.ifr_name);
        req.ifr_qlen = kTxQueueLength;
        if (s >= 0) ::ioctl(s, SIOCSIFTXQLEN, &req);
        // Classic frames only (vcan starts with CAN FD's MTU): a module carries no others, and
        // a program sending CAN FD frames is then told so instead of having them vanish.
        req.ifr_mtu = CAN_MTU;
        if (s >= 0) {
            ::ioctl(s, SIOCSIFMTU, &req);
            ::close(s);
        }
    }
    made.master = ::socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (made.master < 0) return fail("cannot open a CAN_RAW socket: " + errnoText(errno));
    // Room for a second of frames at full rate, so that the daemon being late for a moment
    // drops nothing (vcan never makes a sender wait); beyond the system's limit with
    // CAP_NET_ADMIN, where it may.
    const int size = 8 << 20;
    if (::setsockopt(made.master, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(made.master, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(made.master, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(made.master, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Every frame, and the others' error frames (the bridge passes those over) not at all.
    const can_err_mask_t noErrors = 0;
    ::setsockopt(made.master, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &noErrors, sizeof noErrors);
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    addr.can_ifindex = int(if_nametoindex(name.c_str()));
    if (::bind(made.master, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("cannot bind a CAN_RAW socket to " + name + ": " + errnoText(errno));
    *out = made;
    return {};
}

bool interfaceUp(const std::string& name) {
    const int s = controlSocket();
    if (s < 0) return false;
    ifreq req{};
    bool up = false;
    if (copyName(name, req.ifr_name) && ::ioctl(s, SIOCGIFFLAGS, &req) == 0)
        up = (req.ifr_flags & IFF_UP) != 0;
    ::close(s);
    return up;
}

std::string setInterfaceUp(const std::string& name, bool up) {
    const int s = controlSocket();
    if (s < 0) return "cannot open a control socket: " + errnoText(errno);
    ifreq req{};
    std::string error;
    if (!copyName(name, req.ifr_name) || ::ioctl(s, SIOCGIFFLAGS, &req) != 0) {
        error = "cannot read the flags of " + name + ": " + errnoText(errno);
    } else {
        if (up)
            req.ifr_flags |= IFF_UP;
        else
            req.ifr_flags &= ~IFF_UP;
        if (::ioctl(s, SIOCSIFFLAGS, &req) != 0)
            error = "cannot set " + name + (up ? " up: " : " down: ") + errnoText(errno);
    }
    ::close(s);
    return error;
}

}  // namespace talvo::socketcan
