#!/usr/bin/python3
"""Two holding-register slaves, 0x50 and 0x20, served by pymodbus on a
serial port: an independent Modbus RTU peer for the poller.

usage: pymodbus_slave.py PORT DISTANCE_0x50 DISTANCE_0x20
"""
import logging
import sys

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer

DISTANCE_REG = 0x0034


def slave(distance):
    block = ModbusSequentialDataBlock(0, [0] * 64)
    block.setValues(DISTANCE_REG, [distance])
    return ModbusSlaveContext(hr=block, zero_mode=True)


def main():
    port, d50, d20 = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    logging.basicConfig(level=logging.WARNING)
    context = ModbusServerContext(slaves={0x50: slave(d50), 0x20: slave(d20)}, single=False)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=port, baudrate=115200,
                      bytesize=8, parity="N", stopbits=1)


if __name__ == "__main__":
    main()
