#!/usr/bin/env python3
"""Serve a directory over HTTP/1.1 until Ctrl+C.

    python examples/static_server.py --root . --port 8000

Files are served read-only from the root; paths are confined to it and symbolic
links are not followed. A directory is answered with its index.html, or listed
with --listing.
"""

import argparse
import sys
import time

from corvane import Server, StaticPolicyWrapper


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

    try:
        server = Server(
            args.root,
            bind=args.bind,
            port=args.port,
            policy=StaticPolicyWrapper(directory_listing=args.listing),
            public=args.public,
        )
        server.start()
    except (OverflowError, ValueError, RuntimeError) as e:
        print(f"static_server: {e}", file=sys.stderr)
        return 2

    print(f"serving {args.root} on http://{server.addr}/ (Ctrl+C to stop)", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass
    finally:
        server.stop()
    print("stopped", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
