#!/usr/bin/env python3
"""stream_values: streams two system values of a module to a Python callback
and prints every value it receives. The module is a module simulator already
listening on 127.0.0.1 at PORT (build/sim/modsim --port 0 --stream-ms 250
prints where). The LED is switched a few times on the way, and each change
arrives as a sample at once.

    stream_values.py PORT
"""

import sys
import threading
import time

import corvantis

LED, UPTIME = 4, 22
printing = threading.Lock()


def printer(name):
    def on_sample(sample: corvantis.Sample) -> None:
        # Runs on the library's worker thread, with the GIL taken.
        with printing:
            print(f"{name} = {sample.value} (at {sample.timestamp} us)", flush=True)

    return on_sample


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    spec = corvantis.LinkSpec(corvantis.TCPIP, ip_address="127.0.0.1", port=int(sys.argv[1]))
    with corvantis.Module() as module:
        module.sharing.enabled = False  # talk to the module directly
        try:
            module.connect_spec(spec)
            system = module.system
            system.stream(LED, printer("LED"))
            system.stream(UPTIME, printer("uptime"))
            for led in (1, 2, 3):
                system.set_led(led)
                time.sleep(0.4)
            cached = system.stream_value(LED)
            with printing:
                print(f"LED from the stream cache: {cached.value} ({'stale' if cached.stale else 'fresh'})")
        except corvantis.Error as error:
            print(f"stream_values: {error}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
