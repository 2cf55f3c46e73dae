#!/usr/bin/env python3
"""Serve a directory over HTTP/1.1 until Ctrl+C or SIGTERM.

    python examples/static_server.py --root . --port 8000 --listing

Files are served read-only from the root; paths are confined to it and symbolic
links are not followed. A directory is answered with its index.html, or listed
with --listing.

Stopping is graceful: responses in flight (a download, say) get up to 10 s to
finish. A second Ctrl+C (or SIGTERM) during that time closes every connection
at once.
"""

import argparse
import signal
import sys

from corvane import Server, StaticPolicyWrapper

GRACE_SECS = 10
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=".", help="directory to serve (default: .)")
    parser.add_argument("--bind", default="127.0.0.1",
                        help="address to listen on (default: 127.0.0.1; IPv6 as [::1])")
    parser.add_argument("--port", type=int, default=8000,
                        help="port to listen on, 0 for any free one (default: 8000)")
    parser.add_argument("--listing", action="store_true",
                        help="list directories that have no index.html")
    parser.add_argument("--public", action="store_true",
                        help="allow listening on every interface (0.0.0.0 or [::])")
    args = parser.parse_args(argv)

    # SIGINT and SIGTERM are taken synchronously here (sigwait), never by a handler:
    # blocked before the server starts, so its threads inherit the block and the
    # kernel hands both signals to this thread alone.
    signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        server = Server(
            args.root,
            bind=args.bind,
            port=args.port,
            policy=StaticPolicyWrapper(directory_listing=args.listing),
            public=args.public,
            graceful_shutdown_timeout_secs=GRACE_SECS,
        )
        server.start()
    except (OverflowError, ValueError, RuntimeError) as e:
        print(f"static_server: {e}", file=sys.stderr)
        return 2

    print(f"serving {args.root} on http://{server.addr}/ (Ctrl+C to stop)", flush=True)
    signal.sigwait(STOP_SIGNALS)
    print(f"stopping: letting responses in flight finish (at most {GRACE_SECS} s); "
          "Ctrl+C again to stop at once", flush=True)
    server.shutdown()  # stops accepting; returns at once
    forced = False
    while server.state not in ("stopped", "failed"):
        if signal.sigtimedwait(STOP_SIGNALS, 0.05) is not None:
            forced = True
            break
    # From here on a further signal ends the process the default way.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    if forced:
        print("forced stop: closing open connections", flush=True)
        server.force_shutdown(0.0)  # gives the server up without waiting for its drain
    # Disposes of the server's threads; a connection still open is closed here.
    server.stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
