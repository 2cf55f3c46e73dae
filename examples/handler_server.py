#!/usr/bin/env python3
"""A small application served by a Python handler, until Ctrl+C.

    python examples/handler_server.py --port 8001

    curl http://127.0.0.1:8001/
    curl http://127.0.0.1:8001/headers
    curl --data 'some bytes' http://127.0.0.1:8001/echo

The handler runs on one of the server's Python threads, one call per request; whatever it
returns with `status`, `headers` and `body` is sent back. An exception becomes a
500 answer (its text is never sent).
"""

import argparse
import json
import sys
import time

from corvane import Response, Server


def handler(request):
    if request.path == "/" and request.method in ("GET", "HEAD"):
        return Response.text(200, f"hello, {request.remote_addr}\n")
    if request.path == "/headers" and request.method in ("GET", "HEAD"):
        body = json.dumps(request.headers, indent=2, sort_keys=True) + "\n"
        return Response.text(200, body, {"content-type": "application/json"})
    if request.path == "/echo":
        if request.method != "POST":
            return Response.text(405, "use POST\n", {"allow": "POST"})
        data = request.body.read() if request.has_body else b""
        return Response.bytes(200, data, {"content-type": "application/octet-stream"})
    return Response.text(404, "not found\n")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bind", default="127.0.0.1", help="address (default: 127.0.0.1)")
    parser.add_argument("--port", type=int, default=8001,
                        help="port, 0 for any free one (default: 8001)")
    parser.add_argument("--root", default=".",
                        help="root directory the server pins (default: .)")
    args = parser.parse_args(argv)

    try:
        server = Server(
            args.root,
            bind=args.bind,
            port=args.port,
            handler=handler,
            request_body_mode="buffer",
            max_request_body_bytes=1024 * 1024,
        )
        server.start()
    except (OverflowError, ValueError, RuntimeError) as e:
        print(f"handler_server: {e}", file=sys.stderr)
        return 2

    print(f"serving on http://{server.addr}/ (Ctrl+C to stop)", flush=True)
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
