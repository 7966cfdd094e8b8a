"""The talvo package against the emulated modules: discovery, the open module, settings,
frames, and status codes as exceptions."""

import ctypes
import re
from contextlib import ExitStack

import pytest
import talvo
from conftest import ROOT, SERIALS, wait_for_frames

_C_TYPES = {
    "uint8_t": ctypes.c_uint8,
    "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32,
}


def _ctype(declaration):
    text = declaration.replace("const ", "").strip()
    base = re.match(r"(\w+)", text).group(1)
    if base == "void":
        return None
    return ctypes.POINTER(_C_TYPES[base]) if "*" in text else _C_TYPES[base]


def test_prototypes_are_the_header_functions_with_their_exact_types():
    header = (ROOT / "include" / "talvo.h").read_text()
    declared = {}
    for result, name, params in re.findall(
        r"TALVO_API\s+(\w+)\s+(TALVO_\w+)\(([^)]*)\);", header
    ):
        args = [] if params.strip() == "void" else [_ctype(p) for p in params.split(",")]
        declared[name] = (_ctype(result), args)
    assert len(declared) == 38
    assert talvo.PROTOTYPES == declared
    library = talvo.library()
    for name, (result, args) in declared.items():
        assert getattr(library, name).restype is result, name
        assert getattr(library, name).argtypes == args, name


def test_scan_lists_every_module_sorted_by_serial():
    product_id = talvo.list_devices()[0].product_id
    expected = [talvo.DeviceInfo(product_id, s) for s in sorted(SERIALS)]
    assert talvo.scan() == expected
    assert talvo.list_devices() == expected
    assert talvo.dll_version() == 2_000_000


def test_open_and_close():
    device = talvo.Device(0xC0FFEE)
    assert (device.serial, device.closed, 0 <= device.number <= 7) == (0xC0FFEE, False, True)
    with pytest.raises(talvo.ModuleInUseError):
        talvo.Device(0xC0FFEE)
    # Open modules stay listed across scans.
    assert talvo.DeviceInfo(device.product_id, 0xC0FFEE) in talvo.scan()
    device.close()
    device.close()
    assert device.closed
    with pytest.raises(talvo.NotOpenError):
        device.firmware_version()
    # The slot and the module are free again.
    with talvo.Device(0xC0FFEE, product_id=device.product_id) as again:
        assert again.firmware_version() == 0x0203


def test_ninth_open_module_raises_too_many_open():
    with ExitStack() as stack:
        numbers = {stack.enter_context(talvo.Device(s)).number for s in SERIALS[:8]}
        assert numbers == set(range(8))
        with pytest.raises(talvo.TooManyOpenError):
            talvo.Device(SERIALS[8])


# Each call through the real library, and the status code and exception it must give.
FAILURES = [
    ("port 0", lambda d: d.get_baud(0), talvo.PortError),
    ("port 3 on a frame call", lambda d: d.recv(3), talvo.PortError),
    ("127 IDs", lambda d: d.set_white_list(1, range(127)), talvo.ReportTooLongError),
    ("129 IDs", lambda d: d.set_black_list(2, range(129)), talvo.TooManyIdsError),
    ("open twice", lambda d: talvo.Device(0xC0FFEE), talvo.ModuleInUseError),
    ("unknown serial", lambda d: talvo.Device(0x12345678), talvo.NotListedError),
    (
        "device number 8",
        lambda d: talvo.check(talvo.library().TALVO_CloseDevice(8), "TALVO_CloseDevice"),
        talvo.DeviceNumberError,
    ),
    (
        "slot not open",
        lambda d: talvo.check(talvo.library().TALVO_GetFwVer(7, None), "TALVO_GetFwVer"),
        talvo.NotOpenError,
    ),
]


@pytest.mark.parametrize("call, error", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_failures_raise_the_exception_of_their_status(dev, call, error):
    with pytest.raises(error) as raised:
        call(dev)
    status = talvo.Status(raised.value.status)
    assert isinstance(raised.value, talvo.LibraryError)
    assert raised.value.name == f"TALVO_{status.name}"
    assert raised.value.name in str(raised.value)


# Status, the function that returned it, the exception's class, its family and its name.
@pytest.mark.parametrize(
    "status, function, error, family, name",
    [
        (4, "TALVO_ScanDevice", talvo.EnumerationError, talvo.LibraryError, "TALVO_ErrEnumeration"),
        (4, "TALVO_GetFwVer", talvo.ModuleError, talvo.ModuleError, "module error 0x04"),
        (0xFF, "TALVO_SetLED", talvo.ModuleError, talvo.ModuleError, "module error 0xFF"),
        (0x10103, "TALVO_SetCANTxMsg", talvo.TxFullError, talvo.LibraryError, "TALVO_ErrTxFull"),
        (0x10004, "TALVO_SetLED", talvo.LibraryError, talvo.LibraryError, "library error 0x10004"),
        (0x100, "TALVO_GetFwVer", talvo.TalvoError, talvo.TalvoError, "status 0x100"),
    ],
)
def test_status_codes_map_to_exception_classes(status, function, error, family, name):
    exception = talvo.error_for(status, function)
    assert type(exception) is error and isinstance(exception, family)
    assert (exception.status, exception.name, exception.function) == (status, name, function)
    if family is talvo.ModuleError:
        assert exception.error_byte == status and not isinstance(exception, talvo.LibraryError)


def test_no_reply_is_a_timeout_error():
    assert isinstance(talvo.error_for(0x10100, "TALVO_GetFwVer"), TimeoutError)


# Setting, arguments, what the query returns. Every value differs from the default, so the
# other port's query shows that only the addressed port changed.
SETTINGS = [
    ("op_mode", (0x1234, 0xABCD), (0x1234, 0xABCD)),
    ("baud", (250_000, 800), (250_000, 800)),
    ("filter", (1, 0x123, 0x7FF), (1, 0x123, 0x7FF)),
    ("hw_send_mode", (1,), 1),
    ("white_list_mode", (0x80,), 1),  # any nonzero mode goes out as 1
    ("black_list_mode", (1,), 1),
    ("white_list", ([0x300, 0x123, 0x200],), [0x123, 0x200, 0x300]),  # sent sorted
    ("black_list", ([0x1FFFFFFF, 5, 5],), [5, 5, 0x1FFFFFFF]),
]


@pytest.mark.parametrize("port", [1, 2])
@pytest.mark.parametrize("name, args, expected", SETTINGS, ids=[s[0] for s in SETTINGS])
def test_setting_round_trip(dev, port, name, args, expected):
    getattr(dev, f"set_{name}")(port, *args)
    assert getattr(dev, f"get_{name}")(port) == expected
    assert getattr(dev, f"get_{name}")(3 - port) != expected


def test_reset_restores_the_defaults(dev):
    dev.set_baud(1, 125_000, 750)
    dev.set_white_list(2, [1, 2])
    dev.reset()
    assert dev.get_baud(1) == dev.get_baud_eeprom(1) == (500_000, 875)
    assert dev.get_white_list(2) == []
    dev.reset_watchdog()
    assert dev.get_baud(2) == (500_000, 875)


def test_module_values(dev):
    assert (dev.firmware_version(), dev.module_status(), dev.init_pin()) == (0x0203, 0, 1)
    dev.set_led(1)
    dev.set_qc_led_flag(1)
    dev.set_serial_number(0xC0FFEE)
    assert dev.get_rx_frames_per_second(1) == 0


# In the order sent; what the other port receives of each: id, data, dlc, extended, remote.
FRAMES = [
    (dict(can_id=0x123, data=bytes(range(1, 9))), (0x123, bytes(range(1, 9)), 8, False, False)),
    (dict(can_id=0x1ABCDEF0, data=b"\xab", extended=True), (0x1ABCDEF0, b"\xab", 1, True, False)),
    (dict(can_id=0x7FF), (0x7FF, b"", 0, False, False)),
    (dict(can_id=0x300, remote=True, dlc=3), (0x300, b"\0\0\0", 3, False, True)),
    (dict(can_id=0x10, data=b"\x01", dlc=4), (0x10, b"\x01\0\0\0", 4, False, False)),
]


@pytest.mark.parametrize("tx_port, rx_port", [(1, 2), (2, 1)])
def test_frames_sent_on_one_port_arrive_on_the_other_in_order(dev, tx_port, rx_port):
    for kwargs, _ in FRAMES:
        dev.send(tx_port, **kwargs)
    wait_for_frames(dev, rx_port, len(FRAMES))
    assert dev.rx_count(rx_port) == len(FRAMES)
    received = [dev.recv(rx_port) for _ in FRAMES]
    assert [f[:5] for f in received] == [expected for _, expected in FRAMES]
    assert all(f.dlc_word_high_byte == 1 for f in received)  # the emulator's mark: from the host
    assert [f.trailer_word2 for f in received] == list(range(len(FRAMES)))
    stamps = [f.trailer_word1 for f in received]
    assert stamps == sorted(stamps)
    assert dev.recv(rx_port) is None
    assert dev.rx_count(tx_port) == 0
    assert dev.get_status(tx_port).value2 == len(FRAMES)
    assert dev.get_status(rx_port).value1 == len(FRAMES)


def test_clear_rx_drops_waiting_frames(dev):
    for i in range(3):
        dev.send(1, 0x100 + i)
    wait_for_frames(dev, 2, 3)
    dev.clear_rx(2)
    dev.clear_tx(1)
    assert (dev.rx_count(2), dev.recv(2)) == (0, None)


def test_hardware_send_message_is_sent_by_the_module(dev):
    dev.set_hw_send_message(1, 0x555, b"\xaa", param1=1, param2=3)
    dev.set_hw_send_mode(1, 1)
    wait_for_frames(dev, 2, 3)
    frames = [dev.recv(2) for _ in range(3)]
    assert [f[:5] for f in frames] == [(0x555, b"\xaa", 1, False, False)] * 3
    assert all(f.dlc_word_high_byte == 2 for f in frames)  # the emulator's mark: hardware send


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.send(1, 0x800),
        lambda d: d.send(1, 0x20000000, extended=True),
        lambda d: d.send(1, 1, bytes(9)),
        lambda d: d.send(1, 1, b"12", dlc=1),
        lambda d: d.send(257, 1),  # would reach the library as port 1 if cut to 8 bits
        lambda d: d.set_baud(1, 1 << 32, 875),
        lambda d: d.set_white_list(1, [-1]),
    ],
    ids=["std id", "ext id", "9 bytes", "dlc short", "port 257", "baud 2^32", "negative id"],
)
def test_values_out_of_range_raise_value_error(dev, call):
    with pytest.raises(ValueError):
        call(dev)

