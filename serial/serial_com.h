// The serial link to the sensors' Modbus RTU line.
#pragma once

// Descriptor of the serial port: 0 until init_com runs, then what open()
// returned; after a successful init_com the open, configured port.
extern int fd_com;

// Opens the serial device (a build setting, "/dev/serial0" by default) and
// makes it a raw 115200-baud 8N1 line whose reads return at once. Returns 0
// on success. Returns -1 when the device cannot be opened ("serial port open
// faild!\r" on standard output) or its attributes cannot be read or applied
// (perror on standard error). A failed fcntl and a standard input that is not
// a terminal are reported on standard error and do not fail the setup.
[[nodiscard]] int init_com();

// Discards whatever has arrived on the port and not been read yet, so that a
// late answer to an earlier request cannot be taken for the next one.
// Returns false when the port is gone (see com_gone), true otherwise: any
// other failure of the flush is ignored. errno tells the cause on false.
[[nodiscard]] bool flush_com();

// True when `err`, the errno of a failed call on fd_com, says that the port
// itself is gone rather than that one call failed: EIO for a port that was
// hung up (a USB adapter pulled out, the other side of a pty closed), ENXIO
// or ENODEV for a device whose driver let go of it.
[[nodiscard]] bool com_gone(int err) noexcept;
