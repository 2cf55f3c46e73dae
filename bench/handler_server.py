#!/usr/bin/env python3
"""The hello handler served by corvane's Server until SIGTERM or Ctrl+C.

    handler_server.py PORT [MAX_PYTHON_CALLBACKS]

Used by bench_handler.sh; binds 127.0.0.1 only.
"""

import signal
import sys
import tempfile
import threading

from corvane import Response, Server

HELLO = Response.bytes(200, b"Hello, world!")


def hello(request):
    return Response.bytes(200, b"Hello, world!")


def main():
    port = int(sys.argv[1])
    callbacks = int(sys.argv[2]) if len(sys.argv) > 2 else 8
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    with tempfile.TemporaryDirectory() as root:
        server = Server(root, port=port, handler=hello, max_connections=1024,
                        max_python_callbacks=callbacks)
        server.start()
        print(f"serving on {server.addr}", flush=True)
        try:
            while not done.wait(1.0):
                pass
        except KeyboardInterrupt:
            pass
        finally:
            server.stop()


if __name__ == "__main__":
    main()
