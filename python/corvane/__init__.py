"""corvane: HTTP/1.1 building blocks, a threaded static and handler server, and a
small blocking client, implemented in the native extension ``corvane._native``."""

from . import _native

__all__ = ["_native"]
