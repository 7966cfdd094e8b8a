#include "tools/emulator/uhid_module.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/uhid.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "stream/records.h"
#include "transport/packet.h"

namespace talvo::tools {
namespace {

constexpr size_t kReportDataSize = 512;
// One report per 125 µs: a 1000 µs step between calls of advance earns 8 reports, and the cap of
// 16 is reached after 2000 µs without sending.
constexpr double kReportsPerUs = 1.0 / 125;
constexpr double kMaxCredit = 16;  // a short burst, as the host controller's queue allows
constexpr size_t kMaxPendingInputs = 4096;

// An event counts as written when all its bytes were taken; after a failed write errno is left for
// the caller to report.
bool writeEvent(int fd, const uhid_event& ev) {
    ssize_t n;
    do
        n = write(fd, &ev, sizeof ev);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof ev);
}

// Cuts text that is too long and always ends it with a zero byte, so a 64-byte field holds 63
// characters.
void copyText(uint8_t* to, size_t size, const std::string& text) {
    std::snprintf(reinterpret_cast<char*>(to), size, "%s", text.c_str());
}

// One read of at most 4096 bytes. A file that cannot be opened gives an empty string, which
// findNode treats as no match, as a device may vanish during its scan.
std::string readText(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return text;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    return std::string(buf, n);
}

}  // namespace

std::unique_ptr<UhidModule> UhidModule::create(const ModuleSetup& setup, std::string* error) {
    // Non-blocking, so that serve gets EAGAIN when no event waits instead of holding up the
    // caller's loop.
    int fd = open("/dev/uhid", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = std::string("cannot open /dev/uhid: ") + std::strerror(errno);
        return nullptr;
    }
    // Process ID and counter together make the physical path unique among running emulators, even
    // for equal serial numbers; findNode recognises the device by it.
    static std::atomic<unsigned> counter{0};
    char phys[64];
    std::snprintf(phys, sizeof phys, "talvo-emulator/%d/%u", int(getpid()), counter++);

    auto ev = std::make_unique<uhid_event>();
    std::memset(ev.get(), 0, sizeof *ev);
    ev->type = UHID_CREATE2;
    uhid_create2_req& c = ev->u.create2;
    copyText(c.name, sizeof c.name, setup.name);
    copyText(c.phys, sizeof c.phys, phys);
    copyText(c.uniq, sizeof c.uniq, setup.serial);
    const std::vector<uint8_t> rd = emu::reportDescriptor(setup.usagePage, setup.usage);
    std::memcpy(c.rd_data, rd.data(), rd.size());
    c.rd_size = uint16_t(rd.size());
    c.bus = 0x03;  // USB, as a real module is attached
    c.vendor = setup.vendorId;
    c.product = setup.productId;
    c.version = 0x0100;
    if (!writeEvent(fd, *ev)) {
        *error = std::string("cannot create the device: ") + std::strerror(errno);
        // Closed after the message is built, since close may change errno.
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<UhidModule>(new UhidModule(setup, fd, phys));
}

UhidModule::UhidModule(const ModuleSetup& setup, int fd, std::string phys)
    : setup_(setup), fd_(fd), phys_(std::move(phys)) {
    // The callback holds this, so the object must stay at one address for as long as the model can
    // call it.
    model_ = std::make_unique<emu::Module>(
        [this](const uint8_t* data, size_t length) { queueInput(data, length); });
    // A long run would keep every frame the host sent; the counts are enough here.
    model_->setRecording(false);
}

UhidModule::~UhidModule() {
    if (!unplugged_) {
        uhid_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = UHID_DESTROY;
        writeEvent(fd_, ev);
    }
    close(fd_);
}

UnplugLoss UhidModule::unplug() {
    UnplugLoss loss;
    // The frame records in a stream packet for port 1 or 2 (host to module: 16 bytes each,
    // module to host: 24), from its length field; 0 for any other packet.
    auto frames = [](const uint8_t* packet, size_t size, uint16_t firstCode, size_t record,
                     uint64_t* perPort) {
        if (size < kPacketHeaderSize || packet[0] != kStream) return;
        const uint16_t code = rd16(packet + 2);
        if (code != firstCode && code != firstCode + 1) return;
        const size_t length = std::min<size_t>(rd16(packet + 4), size - kPacketHeaderSize);
        perPort[code - firstCode] += length / record;
    };
    // What the kernel's queue for the device holds is not carried out: the count of it is all
    // that is kept.
    uhid_event ev;
    auto drain = [&] {
        ssize_t n;
        while ((n = read(fd_, &ev, sizeof ev)) > 0 || (n < 0 && errno == EINTR)) {
            if (n >= ssize_t(sizeof ev.type) && ev.type == UHID_OUTPUT && ev.u.output.size >= 1)
                frames(ev.u.output.data + 1, ev.u.output.size - 1, kStreamTxPort1, kTxRecordSize,
                       loss.unread);
        }
    };
    drain();
    for (const auto& report : pendingInputs_)
        frames(report.data(), report.size(), kStreamRxPort1, kRxRecordSize, loss.unsent);
    pendingInputs_.clear();
    for (int port = 1; port <= 2; ++port) {
        loss.transmitted[port - 1] = model_->transmittedCount(port);
        loss.received[port - 1] = model_->counters(port).received;
    }
    std::memset(&ev, 0, sizeof ev);
    ev.type = UHID_DESTROY;
    writeEvent(fd_, ev);
    // Until the kernel has taken the device away, hidraw takes writes and queues them for the
    // device, which no longer reads: those are still in the queue, which the descriptor keeps
    // until it is closed.
    drain();
    unplugged_ = true;
    return loss;
}

// When the queue is full the new report is dropped and the older ones keep their order.
void UhidModule::queueInput(const uint8_t* data, size_t length) {
    if (pendingInputs_.size() == kMaxPendingInputs) {
        ++stats_.inputsDropped;
        return;
    }
    // The kernel drops an input report shorter than the descriptor says: always all 512 bytes.
    std::array<uint8_t, kReportDataSize>& report = pendingInputs_.emplace_back();
    report.fill(0);
    std::memcpy(report.data(), data, std::min(length, kReportDataSize));
    sendInputs();
}

void UhidModule::sendInputs() {
    while (credit_ >= 1 && !pendingInputs_.empty()) {
        uhid_event ev;
        std::memset(&ev, 0, sizeof ev);
        ev.type = UHID_INPUT2;
        ev.u.input2.size = kReportDataSize;
        // The report is removed and its credit spent before the write, so a failed write is
        // counted and not tried again.
        std::memcpy(ev.u.input2.data, pendingInputs_.front().data(), kReportDataSize);
        pendingInputs_.pop_front();
        credit_ -= 1;
        if (writeEvent(fd_, ev))
            ++stats_.inputs;
        else
            ++stats_.inputErrors;
    }
}

void UhidModule::advance(uint64_t nowUs) {
    // The first call, or a clock that went back, counts as no time passed; otherwise the unsigned
    // subtraction would wrap and fill the credit at once.
    if (creditUs_ == 0 || nowUs < creditUs_) creditUs_ = nowUs;
    credit_ = std::min(kMaxCredit, credit_ + double(nowUs - creditUs_) * kReportsPerUs);
    creditUs_ = nowUs;
    // Credit is topped up first, so that reports the model makes now can go out in this same call;
    // the sendInputs after it covers those left from earlier.
    model_->advance(nowUs);
    sendInputs();
}

bool UhidModule::serve() {
    uhid_event ev;
    ssize_t n;
    do
        n = read(fd_, &ev, sizeof ev);
    while (n < 0 && errno == EINTR);
    // True here means nothing was waiting; false tells the caller that the descriptor failed.
    if (n < 0) return errno == EAGAIN;
    if (n < ssize_t(sizeof ev.type)) return false;

    switch (ev.type) {
        case UHID_OPEN:
            // Goes down again on UHID_CLOSE, so this is a balance of opens, not a total.
            ++stats_.opens;
            break;
        case UHID_CLOSE:
            --stats_.opens;
            break;
        case UHID_OUTPUT: {
            // hidraw hands the whole report on, report-ID byte first.
            const uhid_output_req& out = ev.u.output;
            ++stats_.outputs;
            // A well-formed output is 513 bytes: report ID 0, then 512 of data. Others are counted
            // but still reach the model, without their first byte.
            if (out.size != kReportDataSize + 1 || out.data[0] != 0) ++stats_.malformedOutputs;
            if (out.size >= 1) model_->receiveReport(out.data + 1, out.size - 1);
            break;
        }
        case UHID_GET_REPORT: {
            // The module has no feature reports; answer at once so that nobody waits.
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_GET_REPORT_REPLY;
            // The kernel pairs the reply with its waiting request by this ID.
            reply.u.get_report_reply.id = ev.u.get_report.id;
            reply.u.get_report_reply.err = EIO;
            writeEvent(fd_, reply);
            break;
        }
        case UHID_SET_REPORT: {
            uhid_event reply;
            std::memset(&reply, 0, sizeof reply);
            reply.type = UHID_SET_REPORT_REPLY;
            reply.u.set_report_reply.id = ev.u.set_report.id;
            reply.u.set_report_reply.err = EIO;
            writeEvent(fd_, reply);
            break;
        }
        default:  // UHID_START, UHID_STOP and what later kernels add
            break;
    }
    return true;
}

// Both results are written on success and left alone otherwise, so the caller can keep asking
// while the node name is empty.
bool UhidModule::findNode(std::string* node, std::string* hidName) const {
    // The HID device whose HID_PHYS is ours, and the hidraw node under it.
    DIR* devices = opendir("/sys/bus/hid/devices");
    if (!devices) return false;
    bool found = false;
    while (dirent* d = readdir(devices)) {
        if (d->d_name[0] == '.') continue;
        const std::string dir = std::string("/sys/bus/hid/devices/") + d->d_name;
        const std::string uevent = readText(dir + "/uevent");
        // The closing newline keeps a path ending in /1 from matching one ending in /12.
        if (uevent.find("\nHID_PHYS=" + phys_ + "\n") == std::string::npos) continue;
        DIR* raw = opendir((dir + "/hidraw").c_str());
        if (!raw) break;  // ours, but its node is not there yet
        while (dirent* r = readdir(raw)) {
            if (std::strncmp(r->d_name, "hidraw", 6) == 0) {
                *node = r->d_name;
                *hidName = d->d_name;
                found = true;
                break;
            }
        }
        closedir(raw);
        break;
    }
    closedir(devices);
    return found;
}

}  // namespace talvo::tools
