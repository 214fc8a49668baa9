#!/usr/bin/python3
"""A Modbus server built on pymodbus, as an independent peer for the logger's poll threads.

Serves input registers 0..2999: the given float values (big-endian, high word first) from
register 6, a KVT1 identity from register 1792, and zeros elsewhere.

    pymodbus_server.py --tcp PORT --values v0,v1,...      (PORT 0 picks a free port)
    pymodbus_server.py --rtu DEVICE --baud N --unit N --values v0,v1,...

Prints "TCP port <n>" or "RTU <device>" once it serves, and ends when its standard input
closes. Written for pymodbus 3.0 (Debian 12); run it with /usr/bin/python3.
"""

import argparse
import asyncio
import logging
import sys

from pymodbus.constants import Endian
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.payload import BinaryPayloadBuilder
from pymodbus.server import StartAsyncSerialServer, StartAsyncTcpServer
from pymodbus.transaction import ModbusRtuFramer

REGISTER_COUNT = 3000


def text_registers(text, byte_count):
    raw = text.encode("latin-1")[:byte_count].ljust(byte_count, b"\0")
    return [raw[i] << 8 | raw[i + 1] for i in range(0, byte_count, 2)]


def build_registers(values):
    regs = [0] * REGISTER_COUNT
    builder = BinaryPayloadBuilder(byteorder=Endian.Big, wordorder=Endian.Big)
    for v in values:
        builder.add_32bit_float(v)
    floats = builder.to_registers()
    regs[6:6 + len(floats)] = floats
    regs[1792:1800] = text_registers("KVT1 PY", 16)
    regs[1808:1813] = text_registers("3.0", 10)
    return regs


async def stdin_closed():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(1024):
        pass


async def serve(args, values):
    # zero_mode: protocol address 6 is block address 6 (pymodbus 3.0 adds one otherwise).
    block = ModbusSequentialDataBlock(0, build_registers(values))
    slave = ModbusSlaveContext(ir=block, zero_mode=True)
    if args.tcp is not None:
        context = ModbusServerContext(slaves=slave, single=True)
        server = await StartAsyncTcpServer(context, address=("127.0.0.1", args.tcp), defer_start=True)
        task = asyncio.create_task(server.serve_forever())
        await server.serving
        port = server.server.sockets[0].getsockname()[1]
        print(f"TCP port {port}", flush=True)
    else:
        context = ModbusServerContext(slaves={args.unit: slave}, single=False)
        server = await StartAsyncSerialServer(
            context, framer=ModbusRtuFramer, port=args.rtu, baudrate=args.baud, defer_start=True)
        await server.start()
        if server.transport is None:
            print(f"cannot open {args.rtu}", file=sys.stderr, flush=True)
            return 1
        task = asyncio.create_task(server.serve_forever())
        print(f"RTU {args.rtu}", flush=True)
    await stdin_closed()
    task.cancel()
    await server.shutdown()
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    link = parser.add_mutually_exclusive_group(required=True)
    link.add_argument("--tcp", type=int, metavar="PORT")
    link.add_argument("--rtu", metavar="DEVICE")
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--unit", type=int, default=1)
    parser.add_argument("--values", required=True, help="comma-separated floats from register 6")
    args = parser.parse_args()
    values = [float(v) for v in args.values.split(",")]
    # Each client disconnect logs a harmless "has been canceled" error.
    logging.getLogger("pymodbus").setLevel(logging.CRITICAL)
    logging.getLogger().setLevel(logging.CRITICAL)
    return asyncio.run(serve(args, values))


if __name__ == "__main__":
    sys.exit(main())
