#!/usr/bin/env python3
"""find_module: finds a module that another program serves (for instance
build/examples/serve_module) and reads its serial number, model and version
through that program's sharing server.

    find_module.py [--serial HEX] [--interface A.B.C.D]

Without --interface only servers of this machine are looked for; with it,
servers on that interface's network answer beacons.
"""

import argparse
import sys

import corvantis


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serial", default="0", help="serial number in hex (default: the first found)")
    parser.add_argument("--interface", default="127.0.0.1")
    args = parser.parse_args()
    serial = int(args.serial, 16)

    served = [s for s in corvantis.discover(corvantis.AWEAVE, args.interface) if serial in (0, s.serial)]
    if not served:
        print("find_module: no served module found", file=sys.stderr)
        return 1
    with corvantis.Module() as module:
        module.sharing.interface = args.interface
        module.sharing.fallback = False  # only served modules
        try:
            module.connect_spec(served[0])
            system = module.system
            print(f"serial {system.get_serial():08X} model {system.get_model()} version {system.get_version()}")
        except corvantis.Error as error:
            print(f"find_module: the module did not answer through the server: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
