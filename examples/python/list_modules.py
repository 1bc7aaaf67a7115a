#!/usr/bin/env python3
"""list_modules: lists the modules found on USB (or on the local network with
--transport TCPIP) and prints the build of the one named on the command line.

    list_modules.py [--transport USB|TCPIP] [SERIAL]
"""

import argparse
import sys

import corvantis


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--transport", choices=["USB", "TCPIP"], default="USB")
    parser.add_argument("serial", nargs="?", help="serial number in hex, for example 40F5849A")
    args = parser.parse_args()
    transport = corvantis.LinkType.__members__[args.transport]

    found = corvantis.discover(transport)
    for spec in found:
        where = f"  {spec.ip_address}:{spec.port}" if spec.ip_address else ""
        print(f"{spec.serial:08X}  {spec.model_name:<12} module {spec.module}{where}")
    print(f"{len(found)} module(s) on {args.transport}")
    if args.serial is None:
        return 0

    serial = int(args.serial, 16)
    module = corvantis.Module()
    module.sharing.enabled = False  # talk to the module directly,
    module.sharing.fallback = False  # and only over the transport asked for
    try:
        with module:
            module.connect(transport, serial)
            print(f"{serial:08X} runs build {module.get_build()}")
    except corvantis.Error as error:
        print(f"{serial:08X}: {error.name}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
